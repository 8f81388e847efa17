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
//
// When the program has ended (its quit event, or the stream cannot come back: the server is gone
// or no longer takes this window's session), every open call is rejected, later calls fail at
// once, and the window says so in place of the pages, which can no longer work (in the pages' own
// words when they know why it ends, SetEndedNotice).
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
  let ended = false;
  let unloading = false;
  let probe = null;

  // In the words of the page that the layer shows for a refused page load, unless the pages know
  // why the program is ending (they started the uninstaller) and gave their own with SetEndedNotice.
  let endedTitle = 'Quillmere 已退出';
  let endedAdvice = '请关闭此窗口，然后重新打开 Quillmere。';
  const endedText = () => endedTitle + '。' + endedAdvice;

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

  function endSession() {
    if (ended || unloading) return;
    ended = true;
    if (stream) stream.close();
    for (const [id, call] of [...pending]) {
      pending.delete(id);
      call.reject(endedText());
    }
    showEndedNotice();
  }

  // Covers the window: nothing in it can reach the program any more.
  function showEndedNotice() {
    const body = document.body;
    if (!body || document.getElementById('webbridgeEnded')) return;
    for (const child of Array.from(body.children)) child.inert = true;
    const notice = document.createElement('div');
    notice.id = 'webbridgeEnded';
    notice.setAttribute('role', 'alertdialog');
    notice.setAttribute('aria-modal', 'true');
    notice.setAttribute('aria-labelledby', 'webbridgeEndedTitle');
    notice.tabIndex = -1;
    notice.style.cssText = 'position:fixed;inset:0;z-index:2147483647;display:flex;align-items:center;'
      + 'justify-content:center;padding:24px;background:rgba(40,32,24,0.42);'
      + "font-family:'Microsoft YaHei','Segoe UI',Arial,sans-serif;";
    const card = document.createElement('div');
    card.style.cssText = 'max-width:420px;padding:22px 24px;border-radius:14px;'
      + 'background:var(--panel-raised,#f7f2e8);color:var(--text,#302b25);border:1px solid var(--line,#d9ccb5);'
      + 'box-shadow:0 10px 30px rgba(0,0,0,0.25);';
    const title = document.createElement('h2');
    title.id = 'webbridgeEndedTitle';
    title.textContent = endedTitle;
    title.style.cssText = 'margin:0 0 8px;font-size:18px;';
    const advice = document.createElement('p');
    advice.textContent = endedAdvice;
    advice.style.cssText = 'margin:0;';
    card.append(title, advice);
    notice.append(card);
    body.append(notice);
    notice.focus();
  }

  // Something failed on the way to the program: a broken stream comes back by itself while the
  // program runs, so whether it is still there (and still takes this window) is asked with one
  // plain request. Resolves true once the session has ended.
  function probeProgram() {
    if (ended || unloading) return Promise.resolve(ended);
    if (stream && stream.readyState === EventSource.CLOSED) {
      endSession();  // the stream was refused and is not retried: this window's session is over
      return Promise.resolve(true);
    }
    if (!probe) {
      probe = fetch('/webbridge/methods.js', { cache: 'no-store', credentials: 'same-origin' }).then(
        (response) => {
          if (response.status === 401 || response.status === 403) endSession();
        },
        () => endSession(),  // nothing listens at the window's address any more
      ).then(() => {
        probe = null;
        return ended;
      });
    }
    return probe;
  }

  function connect() {
    stream = new EventSource('/bridge/events?page=' + pageId);
    stream.addEventListener('open', () => {
      streamOpen = true;
      while (whenOpen.length) whenOpen.shift()();
    });
    stream.addEventListener('error', () => {
      streamOpen = false;  // EventSource reconnects by itself, naming the last event it saw
      probeProgram();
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
      endSession();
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
      if (ended) {
        reject(endedText());
        return;
      }
      const id = String(nextId++);
      pending.set(id, { resolve, reject });
      post('/bridge/call', { page: pageId, id, method, args }).then(
        (response) => {
          if (response.ok || !pending.has(id)) return;
          if (response.status === 401 || response.status === 403) {
            endSession();  // the program no longer takes this window's session
            return;
          }
          pending.delete(id);
          const failed = 'WebBridge 调用失败：HTTP ' + response.status;
          response.text().then((text) => reject(text ? failed + '：' + text : failed), () => reject(failed));
        },
        () => {
          // The call did not reach the program: it has ended, or (seldom) the request alone failed.
          if (!pending.delete(id)) return;
          probeProgram().then((gone) => reject(gone ? endedText() : 'WebBridge 调用失败：调用未送达 Quillmere。'));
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

  // The words of the notice (and of the rejected calls) once the program has ended.
  function SetEndedNotice(title, advice) {
    endedTitle = String(title);
    endedAdvice = String(advice);
  }

  window.webbridge = Object.freeze({ App: Object.freeze(App), EventsOn, EventsOff, SetEndedNotice });

  // The window has no zoom: a wheel turned with Ctrl (a touchpad's pinch reaches the page as one)
  // and the browser's zoom keys do nothing. The browser knows those keys by their key codes (=/+,
  // -/_ and 0 on the main keys and on the number pad, Shift or not), whatever the keyboard layout
  // prints on them; with Alt as well (AltGr) they type characters and are left alone.
  const ZOOM_KEY_CODES = [187, 189, 48, 107, 109, 96];
  window.addEventListener('wheel', (e) => { if (e.ctrlKey) e.preventDefault(); }, { passive: false });
  window.addEventListener('keydown', (e) => {
    if (!(e.ctrlKey || e.metaKey) || e.altKey) return;
    if (ZOOM_KEY_CODES.includes(e.keyCode) || ['+', '-', '=', '_', '0'].includes(e.key)) e.preventDefault();
  });

  // What the window layer serves of the window: its background colour, shown wherever the pages
  // paint nothing, and its minimum size, which the browser has no way to take: a window made
  // smaller than that (by a drag of its frame) is given the minimum back. The sizes are CSS
  // pixels, the browser's own window sizes at the zoom that stays fixed.
  const windowOptions = (window.__webbridgeWindow && typeof window.__webbridgeWindow === 'object') ? window.__webbridgeWindow : {};
  if (typeof windowOptions.background === 'string') document.documentElement.style.backgroundColor = windowOptions.background;
  function keepMinimumSize() {
    // A minimised window has no size of its own, and no minimum is larger than the screen.
    if (document.visibilityState !== 'visible' || outerWidth <= 0 || outerHeight <= 0) return;
    const minWidth = Math.min(Number(windowOptions.minWidth) || 0, screen.availWidth);
    const minHeight = Math.min(Number(windowOptions.minHeight) || 0, screen.availHeight);
    if (outerWidth >= minWidth && outerHeight >= minHeight) return;
    window.resizeTo(Math.max(outerWidth, minWidth), Math.max(outerHeight, minHeight));
  }
  window.addEventListener('resize', keepMinimumSize);

  // The window takes no dropped files (a dropped file would navigate away).
  window.addEventListener('dragover', (e) => e.preventDefault());
  // A reload or close breaks the stream and the calls on the way out: that is not the program ending.
  window.addEventListener('pagehide', () => { unloading = true; });
  window.addEventListener('drop', (e) => e.preventDefault());

  connect();
  // The page-loaded hook may send an event at once: tell the back end only once the stream is open.
  window.addEventListener('load', () => {
    const send = () => { post('/bridge/loaded', { page: pageId }).catch(() => {}); };
    if (streamOpen) send();
    else whenOpen.push(send);
  });
})();
