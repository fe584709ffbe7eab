// window.pelnix: the page's only way to the back end (contract: desktop/shell/CHANNEL.md).
// Injected at document start into the top frame of every page window; the shell calls this
// function expression with the window's label.
(function (label) {
  'use strict';
  const origin = 'pelnix://localhost';
  const handler = window.webkit.messageHandlers.pelnix;
  const listeners = new Map();

  // Answers arrive as {"ok": value} or {"error": value}.
  const settle = (text) => {
    const answer = JSON.parse(text);
    if (Object.prototype.hasOwnProperty.call(answer, 'ok')) return answer.ok;
    throw answer.error;
  };
  // The same unparsed: the result's own JSON text, which the envelope holds as written.
  const OK = '{"ok":';
  const settleText = (text) => {
    if (text.startsWith(OK) && text.endsWith('}')) return text.slice(OK.length, -1);
    return settle(text);
  };
  const plain = (failure) => {
    throw typeof failure === 'string' ? failure : String(failure && failure.message || failure);
  };

  function send(name, args, answer) {
    let text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (error) {
      return Promise.reject(String(error && error.message || error));
    }
    if (typeof text !== 'string') text = '{}';
    return handler.postMessage({ name: String(name), args: text }).then(answer, plain);
  }
  const invoke = (name, args) => send(name, args, settle);
  const invokeText = (name, args) => send(name, args, settleText);

  function invokeRaw(name, bytes, headers) {
    const url = origin + '/.ipc/' + encodeURIComponent(String(name));
    return fetch(url, { method: 'POST', body: bytes, headers: headers || {}, cache: 'no-store' })
      .then((response) => response.text().then((text) => {
        if (!response.ok) throw text;
        return settle(text);
      }), plain);
  }

  // The picture on the system clipboard as bytes (perhaps none at all), null when the clipboard
  // holds no picture: the engine hands a paste event no picture from it.
  function clipboardImage() {
    return fetch(origin + '/.clipboard/image', { method: 'POST', cache: 'no-store' })
      .then((response) => {
        if (!response.ok) return response.text().then((text) => { throw text; });
        if (response.status === 204) return null;
        return response.arrayBuffer().then((buffer) => new Uint8Array(buffer));
      }, plain);
  }

  // The secret fields whose text the shell types (CHANNEL.md, "Secret fields"): the page says
  // which one has the focus, when it leaves, and when its text is done with. Each resolves with
  // the field's state {field, length, selected}, or null for a call the shell refused.
  const secretHandler = window.webkit.messageHandlers.pelnixSecret;
  const secretField = (action) => (field) =>
    secretHandler.postMessage({ action, field: String(field) }).then((text) => JSON.parse(text), plain);
  const secretFields = Object.freeze({
    focus: secretField('focus'),
    blur: secretField('blur'),
    clear: secretField('clear'),
  });

  function listen(event, callback) {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const entry = (payload) => callback(payload);
    set.add(entry);
    return () => { set.delete(entry); };
  }

  function emit(event, payloadText) {
    const set = listeners.get(event);
    if (!set) return;
    const payload = JSON.parse(payloadText);
    for (const entry of Array.from(set)) {
      try {
        entry(payload);
      } catch (error) {
        console.error(error);
      }
    }
  }

  const fixed = (value) => ({ value, enumerable: false, configurable: false, writable: false });
  Object.defineProperty(window, 'pelnix',
    fixed(Object.freeze({ window: label, invoke, invokeText, invokeRaw, clipboardImage, secretFields, listen })));
  Object.defineProperty(window, '__pelnixEmit', fixed(emit));
})
