// The channel bridge.js talks over, made of WebView2's: bridge.js posts to
// `window.webkit.messageHandlers.tavro` and awaits the answer, as WebKit
// offers it; here each call goes out with chrome.webview.postMessage under an
// id, and the program's {kind: 'reply', id, ok, value | error} settles it.
// The program's events and drag-and-drop arrive the same way. Files dragged
// in from Explorer are reported to the page through bridge.js's drag
// handlers, their paths read by the program from the dropped files
// themselves (postMessageWithAdditionalObjects).
(() => {
  'use strict';
  const webview = window.chrome.webview;
  const waiting = new Map();
  let nextId = 1;

  const postMessage = (message) => new Promise((resolve, reject) => {
    const id = nextId++;
    waiting.set(id, { resolve, reject });
    webview.postMessage({ ...message, id });
  });

  webview.addEventListener('message', (event) => {
    const message = event.data;
    if (!message || typeof message !== 'object') return;
    const shell = window.__TAVRO_SHELL__;
    if (message.kind === 'reply') {
      const call = waiting.get(message.id);
      if (!call) return;
      waiting.delete(message.id);
      if (message.ok) call.resolve(message.value);
      else call.reject(String(message.error));
    } else if (message.kind === 'event') {
      if (shell) shell.emit(message.name, message.payload);
    } else if (message.kind === 'drag') {
      if (shell) shell.drag(message.event);
    }
  });

  const channel = Object.freeze({ postMessage });
  Object.defineProperty(window, 'webkit', {
    value: Object.freeze({ messageHandlers: Object.freeze({ tavro: channel }) }),
  });

  // Positions in the view's physical pixels, as the page expects them.
  const at = (event) => {
    const ratio = window.devicePixelRatio || 1;
    return { x: Math.round(event.clientX * ratio), y: Math.round(event.clientY * ratio) };
  };
  const carriesFiles = (event) => !!event.dataTransfer && Array.from(event.dataTransfer.types).includes('Files');
  const drag = (event) => { if (window.__TAVRO_SHELL__) window.__TAVRO_SHELL__.drag(event); };
  // Enter and leave come for every element crossed: the drag is inside while
  // more have been entered than left.
  let depth = 0;
  window.addEventListener('dragenter', (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    depth += 1;
    if (depth === 1) drag({ type: 'enter', position: at(event) });
  }, true);
  window.addEventListener('dragover', (event) => {
    if (!carriesFiles(event)) return;
    // Without this the view would open the file itself.
    event.preventDefault();
    event.dataTransfer.dropEffect = 'copy';
    drag({ type: 'over', position: at(event) });
  }, true);
  window.addEventListener('dragleave', (event) => {
    if (!carriesFiles(event) || depth === 0) return;
    depth -= 1;
    if (depth === 0) drag({ type: 'leave' });
  }, true);
  window.addEventListener('drop', (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    depth = 0;
    webview.postMessageWithAdditionalObjects({ kind: 'drop', position: at(event) }, event.dataTransfer.files);
  }, true);
})();
