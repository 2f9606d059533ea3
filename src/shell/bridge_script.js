// Injected into every page of the program before the page's own script runs: the global bridge
// object through which the page calls the program's commands and the shell's own operations.
(() => {
  'use strict';
  const channel = window.webkit.messageHandlers.zorv;
  const parseJson = JSON.parse;

  // Resolves with the call's JSON result; rejects with the error text itself (a string). The
  // promise's `callId` names the call in the events it sends (see `listen`).
  let lastCall = 0;
  const invoke = (command, args) => {
    const call = ++lastCall;
    const answer = channel
      .postMessage({
        command: String(command),
        args: JSON.stringify(args === undefined || args === null ? {} : args),
        call,
      })
      .then((text) => {
        // JSON text, so objects keep the key order the program wrote.
        const answer = parseJson(text);
        if (answer.ok) return answer.value;
        throw answer.error;
      });
    Object.defineProperty(answer, 'callId', { value: call });
    return answer;
  };

  // Events from the program: listen(name, callback) calls back with (payload, callId) for each
  // event of that name, until the function it returns is called.
  const listeners = new Map();
  const listen = (name, callback) => {
    const key = String(name);
    if (!listeners.has(key)) listeners.set(key, new Set());
    const entry = (payload, call) => callback(payload, call);
    listeners.get(key).add(entry);
    return () => {
      const set = listeners.get(key);
      if (set) set.delete(entry);
    };
  };
  Object.defineProperty(window, '__ZORV_DISPATCH__', {
    value: (name, payloadText, call) => {
      const set = listeners.get(name);
      if (!set || set.size === 0) return;
      const payload = parseJson(payloadText);
      for (const entry of [...set]) {
        try {
          entry(payload, call);
        } catch (error) {
          setTimeout(() => { throw error; });  // reported like any uncaught error, without stopping the others
        }
      }
    },
  });

  const bridge = Object.freeze({
    invoke,
    listen,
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
