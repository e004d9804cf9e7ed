// The shell's side of the page: `window.__TAVRO__`, added before the page's
// own script runs. Everything goes over one script-message channel, "tavro",
// whose answers settle the promises; the shell calls back in through
// `window.__TAVRO_SHELL__` (events and drag-and-drop).
(() => {
  'use strict';
  const channel = window.webkit.messageHandlers.tavro;
  const post = (message) => channel.postMessage(message);
  // WebKit rejects with an Error; the page expects the command's own text.
  const plain = (error) => Promise.reject(error instanceof Error ? error.message : String(error));
  const report = (text) => { post({ kind: 'log', text: String(text) }).catch(() => {}); };

  // The page reads its whole state with `snapshot` after it starts to
  // listen, so events from before that need no keeping, except files handed
  // over to a page still loading: they are no state, and wait for the first
  // listener.
  const listeners = new Map();
  const waitingFiles = [];
  const dropHandlers = [];

  const call = (handler, value) => {
    try { handler(value); } catch (error) { report('handler failed: ' + (error && error.stack || error)); }
  };
  const emit = (name, payload) => {
    const handlers = listeners.get(name) || [];
    if (handlers.length === 0 && payload && payload.type === 'files') waitingFiles.push({ name, payload });
    for (const handler of handlers) call(handler, { payload });
  };
  const drag = (event) => { for (const handler of dropHandlers) call(handler, event); };

  Object.defineProperty(window, '__TAVRO__', {
    value: Object.freeze({
      invoke: (command, args) => post({ kind: 'invoke', command: String(command), args: args ?? {} }).catch(plain),
      listen: (name, handler) => {
        if (!listeners.has(name)) listeners.set(name, []);
        listeners.get(name).push(handler);
        for (let i = 0; i < waitingFiles.length;) {
          if (waitingFiles[i].name === name) call(handler, { payload: waitingFiles.splice(i, 1)[0].payload });
          else i += 1;
        }
        return Promise.resolve(() => {});
      },
      appVersion: () => post({ kind: 'appVersion' }).catch(plain),
      // Several files, or with { folders: true } several folders.
      openFiles: (options) => post({ kind: 'openFiles', folders: Boolean(options && options.folders) }).catch(plain),
      fileSrc: (path) => 'tavro-asset://localhost/' + encodeURIComponent(path),
      onDragDrop: (handler) => {
        dropHandlers.push(handler);
        return Promise.resolve(() => {});
      },
    }),
  });
  Object.defineProperty(window, '__TAVRO_SHELL__', { value: Object.freeze({ emit, drag }) });

  // A press on an element marked as the drag handle moves the window.
  window.addEventListener('mousedown', (event) => {
    const target = event.target;
    if (event.button !== 0 || !(target instanceof Element) || !target.hasAttribute('data-tavro-drag-region')) return;
    event.preventDefault();
    post({ kind: 'startDrag' }).catch(() => {});
  }, true);

  // The page's own faults go to the program's log.
  window.addEventListener('securitypolicyviolation', (event) => {
    report('content security policy violated: ' + event.violatedDirective + ' blocked ' + (event.blockedURI || 'inline'));
  });
  window.addEventListener('error', (event) => {
    report('page error: ' + event.message + ' at ' + event.filename + ':' + event.lineno);
  });
  window.addEventListener('unhandledrejection', (event) => {
    report('page promise rejected: ' + (event.reason && event.reason.stack || event.reason));
  });
  const consoleError = console.error.bind(console);
  console.error = (...args) => {
    report('console error: ' + args.map(String).join(' '));
    consoleError(...args);
  };
})();
