// The page's way to the program, injected by the shell at document start into
// the window's top frame. Commands travel as one JSON text through the
// "tovrelanda" script message handler, whose reply is a JSON text
// {"ok": value} or {"err": error object} or {"text": shell text}. Events come
// back through `__emit`, which the shell calls with the event name and the
// payload's JSON text as arguments (never pasted into script).
(() => {
  'use strict';
  if (window.__TOVRELANDA__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tovrelanda;
  if (!handler) return;

  const post = (text) => handler.postMessage(text);

  async function invoke(cmd, args) {
    const message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    const reply = JSON.parse(await post(message));
    if (Object.prototype.hasOwnProperty.call(reply, 'ok')) return reply.ok;
    if (Object.prototype.hasOwnProperty.call(reply, 'err')) throw reply.err;
    throw reply.text;
  }

  // event name -> Map(id -> handler)
  const listeners = new Map();
  let nextId = 1;

  function unlisten(event, id) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    handlers.delete(id);
    if (handlers.size === 0) listeners.delete(event);
  }

  async function listen(event, handler) {
    if (typeof handler !== 'function') throw 'listen needs a handler function';
    const name = String(event);
    const id = nextId++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return () => unlisten(name, id);
  }

  function emit(event, payloadText) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    const payload = JSON.parse(payloadText);
    for (const [id, handler] of Array.from(handlers)) {
      try {
        handler({ event, id, payload });
      } catch (error) {
        // One failing listener must not keep the others from their event.
        setTimeout(() => { throw error; });
      }
    }
  }

  function convertFileSrc(name, protocol) {
    return `${protocol === undefined ? 'asset' : protocol}://localhost/${encodeURIComponent(name)}`;
  }

  // Drag regions: pressing the main button on an element that carries the
  // attribute itself (not on a control inside it) moves the window; a double
  // click toggles maximisation.
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.hasAttribute('data-tovrelanda-drag-region')) return;
    e.preventDefault();
    const op = e.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
    invoke(op).catch(() => {});
  });

  Object.defineProperty(window, '__TOVRELANDA__', {
    value: Object.freeze({ invoke, listen, unlisten, convertFileSrc, __emit: emit }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
