// WebBridge page runtime: publishes the bound application object and the back-end event
// subscription for the pages. Loaded after /webbridge/methods.js, which lists the bound methods.
//
// Protocol (all same-origin; the session cookie is set by /auth). Every page load has its own
// random id, so the outcome of a call reaches only the page that made it, never the page that
// replaced it after a reload:
//   POST /bridge/call   {page, id, method, args}  -> 202 at once; the outcome arrives on the stream
//   GET  /bridge/events?page=ID  server-sent events, numbered; after a lost connection the
//                                browser reconnects with the last number it saw and gets the rest:
//          event "result": {id, ok, result | error}
//          event "app":    {name, data}      a named back-end event
//          event "quit":   {}                the program is ending
//   POST /bridge/loaded  {page}               the page has loaded (runs the page-loaded hook)
(function () {
  'use strict';
  if (window.webbridge) return;

  const methods = Array.isArray(window.__webbridgeMethods) ? window.__webbridgeMethods : [];
  const pageId = randomId();
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  let stream = null;
  let streamOpen = false;
  const whenOpen = [];

  function randomId() {
    const bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  }

  function settle(message) {
    const call = pending.get(message.id);
    if (!call) return;
    pending.delete(message.id);
    if (message.ok) {
      call.resolve(message.result === null ? undefined : message.result);
    } else {
      call.reject(typeof message.error === 'string' ? message.error : String(message.error));
    }
  }

  function dispatch(message) {
    const list = listeners.get(message.name);
    if (!list) return;
    for (const callback of [...list]) {
      try {
        callback(message.data);
      } catch (err) {
        console.error('webbridge: listener for ' + message.name + ' failed', err);
      }
    }
  }

  function parse(event) {
    try {
      return JSON.parse(event.data);
    } catch (err) {
      console.warn('webbridge: unreadable event', event.type);
      return null;
    }
  }

  function connect() {
    stream = new EventSource('/bridge/events?page=' + pageId);
    stream.addEventListener('open', () => {
      streamOpen = true;
      while (whenOpen.length) whenOpen.shift()();
    });
    stream.addEventListener('error', () => {
      streamOpen = false;  // EventSource reconnects by itself, naming the last event it saw
    });
    stream.addEventListener('result', (event) => {
      const message = parse(event);
      if (message) settle(message);
    });
    stream.addEventListener('app', (event) => {
      const message = parse(event);
      if (message) dispatch(message);
    });
    stream.addEventListener('quit', () => {
      stream.close();
      window.close();
    });
  }

  function post(path, body) {
    return fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
      credentials: 'same-origin',
    });
  }

  function call(method, args) {
    return new Promise((resolve, reject) => {
      const id = String(nextId++);
      pending.set(id, { resolve, reject });
      post('/bridge/call', { page: pageId, id, method, args }).then(
        (response) => {
          if (response.ok) return;
          pending.delete(id);
          response.text().then(
            (text) => reject(text || 'WebBridge call failed: HTTP ' + response.status),
            () => reject('WebBridge call failed: HTTP ' + response.status),
          );
        },
        (err) => {
          pending.delete(id);
          reject('WebBridge call failed: ' + String(err && err.message ? err.message : err));
        },
      );
    });
  }

  const App = {};
  for (const name of methods) {
    App[name] = (...args) => call(name, args);
  }

  function EventsOn(name, callback) {
    if (!listeners.has(name)) listeners.set(name, []);
    listeners.get(name).push(callback);
    return () => {
      const list = listeners.get(name) || [];
      const at = list.indexOf(callback);
      if (at >= 0) list.splice(at, 1);
    };
  }

  function EventsOff(name) {
    listeners.delete(name);
  }

  window.webbridge = Object.freeze({ App: Object.freeze(App), EventsOn, EventsOff });

  // The window has no zoom and takes no dropped files (a dropped file would navigate away).
  window.addEventListener('wheel', (e) => { if (e.ctrlKey) e.preventDefault(); }, { passive: false });
  window.addEventListener('keydown', (e) => {
    if ((e.ctrlKey || e.metaKey) && ['+', '-', '=', '0'].includes(e.key)) e.preventDefault();
  });
  window.addEventListener('dragover', (e) => e.preventDefault());
  window.addEventListener('drop', (e) => e.preventDefault());

  connect();
  // The page-loaded hook may send an event at once: tell the back end only once the stream is open.
  window.addEventListener('load', () => {
    const send = () => { post('/bridge/loaded', { page: pageId }).catch(() => {}); };
    if (streamOpen) send();
    else whenOpen.push(send);
  });
})();
