// Injected into every page of the program before the page's own script runs: the global bridge
// object through which the page calls the program's commands and the shell's own operations.
// Calls travel to the program as JSON text. WebKitGTK carries a call and its answer as one script
// message with a reply, and the program's events through __ZORV_DISPATCH__; WebView2 carries
// calls, answers and events as web messages. Answers and events are the same JSON text on both,
// tagged with the call's number.
//
// Each document has an identity of its own, sent with every call and echoed by the program with
// the call's answer and events. A reloaded page numbers its calls from 1 again: what the program
// sends for a call of an earlier document (still running when it went) is not this one's.
(() => {
  'use strict';
  const parseJson = JSON.parse;
  const stringifyJson = JSON.stringify;
  const webview = window.chrome && window.chrome.webview;
  const webkitChannel = webview ? null : window.webkit.messageHandlers.zorv;
  const documentId = (() => {
    const words = new Uint32Array(4);
    crypto.getRandomValues(words);
    return Array.from(words, (word) => word.toString(16).padStart(8, '0')).join('');
  })();
  // Whether a message of the program belongs to this document: those of a call carry the
  // identity the call gave; events of no call (call null) belong to whatever page is shown.
  const isOwn = (doc, call) => doc === documentId || (call === null && doc === undefined);

  // Posts a call and resolves with its parsed answer, {"ok":true,"value":...} or
  // {"ok":false,"error":...}. Over WebView2, calls wait here for their answer by number.
  const waiting = new Map();
  const postMessage = webview ? webview.postMessage.bind(webview) : null;
  let post;
  if (webview) {
    post = (message) =>
      new Promise((resolve) => {
        waiting.set(message.call, resolve);
        postMessage(stringifyJson(message));
      });
  } else {
    // WebKitGTK: the answer is the text of the reply's error message (no script value is made on
    // the program's side); a reply of WebKit's own fails the parse and rejects the call.
    post = (message) =>
      webkitChannel.postMessage(stringifyJson(message)).then(
        () => Promise.reject(new Error('the program answered without a text')),
        (error) => parseJson(error.message));
  }

  // Resolves with the call's JSON result; rejects with the error text itself (a string). The
  // promise's `callId` names the call in the events it sends (see `listen`).
  let lastCall = 0;
  const invoke = (command, args) => {
    const call = ++lastCall;
    const answer = post({
      command: String(command),
      args: stringifyJson(args === undefined || args === null ? {} : args),
      call,
      doc: documentId,
    }).then((answer) => {
      // Parsed from JSON text, so objects keep the key order the program wrote.
      if (answer.ok) return answer.value;
      throw answer.error;
    });
    Object.defineProperty(answer, 'callId', { value: call });
    return answer;
  };

  // Asks the program to stop the call of that number (an invoke promise's `callId`): a command
  // that can stop early ends with its own error; any other call, or one already answered, goes on
  // as if nothing was asked.
  const cancel = (callId) => {
    const call = Number(callId);
    if (!Number.isInteger(call) || call < 1 || call > lastCall) return;
    const message = { cancel: call, doc: documentId };
    if (webview) postMessage(stringifyJson(message));
    else webkitChannel.postMessage(stringifyJson(message)).catch(() => {});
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
  const dispatch = (name, payload, call) => {
    const set = listeners.get(name);
    if (!set || set.size === 0) return;
    for (const entry of [...set]) {
      try {
        entry(payload, call);
      } catch (error) {
        setTimeout(() => { throw error; });  // reported like any uncaught error, without stopping the others
      }
    }
  };
  // A message of the program: {"call":n,"doc":d,"ok":...} answers a call (over WebView2);
  // {"event":name,"call":n,"doc":d,"payload":...} is an event.
  const receive = (text) => {
    if (typeof text !== 'string') return;
    let message;
    try {
      message = parseJson(text);
    } catch {
      return;
    }
    if (message === null || typeof message !== 'object') return;
    if (!isOwn(message.doc, message.call)) return;
    if (typeof message.event === 'string') {
      dispatch(message.event, message.payload, message.call);
    } else if (waiting.has(message.call)) {
      const resolve = waiting.get(message.call);
      waiting.delete(message.call);
      resolve(message);
    }
  };
  if (webview) webview.addEventListener('message', (event) => receive(event.data));
  else Object.defineProperty(window, '__ZORV_DISPATCH__', { value: receive });

  const bridge = Object.freeze({
    invoke,
    cancel,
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
    clipboard: Object.freeze({ shareable: () => invoke('plugin:clipboard|shareable') }),
    launch: Object.freeze({ paths: () => invoke('plugin:launch|paths') }),
    // Says a text to the user's screen reader, where it presents no live region of the page.
    screenReader: Object.freeze({
      announce: (text) => invoke('plugin:screen_reader|announce', { text: String(text) }),
    }),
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

  // WebView2 gives the page a dropped file without its native path; the runtime hands the path
  // to the program along with the file object. Sent before the page's own drop handling, which
  // then asks for the paths of the last drop.
  if (webview && typeof webview.postMessageWithAdditionalObjects === 'function') {
    const postWithObjects = webview.postMessageWithAdditionalObjects.bind(webview);
    window.addEventListener('drop', (event) => {
      const files = event.dataTransfer && event.dataTransfer.files;
      postWithObjects(stringifyJson({ drop: true }), files && files.length > 0 ? files : []);
    }, true);
  }
})();
