// Injected into every page of the program before the page's own script runs: the global bridge
// object through which the page calls the program's commands and the shell's own operations.
(() => {
  'use strict';
  const channel = window.webkit.messageHandlers.zorv;
  const parseJson = JSON.parse;

  // Resolves with the call's JSON result; rejects with the error text itself (a string).
  const invoke = (command, args) =>
    channel
      .postMessage({
        command: String(command),
        args: JSON.stringify(args === undefined || args === null ? {} : args),
      })
      .then((text) => {
        // JSON text, so objects keep the key order the program wrote.
        const answer = parseJson(text);
        if (answer.ok) return answer.value;
        throw answer.error;
      });

  const bridge = Object.freeze({
    invoke,
    dialog: Object.freeze({
      open: (options) => invoke('plugin:dialog|open', options || {}),
      save: (options) => invoke('plugin:dialog|save', options || {}),
      message: (message, options) =>
        invoke('plugin:dialog|message', Object.assign({}, options, { message: String(message) })),
    }),
    opener: Object.freeze({ open: (url) => invoke('plugin:opener|open', { url: String(url) }) }),
    window: Object.freeze({
      close: () => invoke('plugin:window|close'),
      minimize: () => invoke('plugin:window|minimize'),
    }),
    drop: Object.freeze({ paths: () => invoke('plugin:drop|paths') }),
  });
  Object.defineProperty(window, '__ZORV__', { value: bridge, enumerable: true });

  // Links that ask for a new window go to the user's default handler, never into this view.
  document.addEventListener('click', (event) => {
    if (event.defaultPrevented || !(event.target instanceof Element)) return;
    const link = event.target.closest('a[href]');
    if (!link || link.target !== '_blank' || !/^(https?:\/\/|mailto:|tel:)/.test(link.href)) return;
    event.preventDefault();
    bridge.opener.open(link.href).catch(() => {});
  });
})();
