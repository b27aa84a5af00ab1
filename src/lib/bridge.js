// The shell's bridge, injected by the shell before any page script, into the top frame of pages
// of the app origin vantory://localhost only. The page sees one global:
//
//   window.__VANTORY_SHELL__ = {
//     invoke(name, args?) → Promise (resolves with the command's JSON result, rejects with one string)
//     listen(event, handler({ payload })) → Promise<() => void>   (call the function to stop)
//   }
//
// Commands: get_app_version → "5.2.3"; open_url {url} → null; protect_text {text} → string
// (starts with "vantory-protected:v1:"); unprotect_text {text} → string (rejects with
// "文本未受保护" for a text without that marker); set_window_theme {theme: "dark"|"light"} → null;
// download_update {url, expectedSha256}; install_update {path}.
// Events: update://progress, update://ready.
//
// Readiness: the console sets document.documentElement.dataset.consoleReady = '1' once its first
// route has rendered; the shell's --screenshot waits for it.
//
// The native side hears messages from every frame of the page, without knowing which frame sent
// them. So every message carries a per-launch key that only this closure holds; the shell refuses
// a message without it. The configuration below (key, server URL) is put in by the shell at start.
(function (config) {
  'use strict';
  if (window !== window.top || location.protocol !== 'vantory:' || location.host !== 'localhost') return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vantory;
  if (!channel) return;
  // Held here so that a page replacing window.webkit later cannot intercept the key.
  const post = channel.postMessage.bind(channel);
  const key = config.key;

  if (typeof config.serverUrl === 'string') {
    try {
      localStorage.setItem('vantory_server_url', config.serverUrl);
    } catch (_) {
      // Storage refused: the console falls back to its built-in server.
    }
  }

  function invoke(name, args) {
    let message;
    try {
      message = JSON.stringify({ key: key, cmd: String(name), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject('命令 ' + String(name) + ' 的参数无法序列化');
    }
    return post(message).then(
      function (reply) {
        const answer = typeof reply === 'string' ? JSON.parse(reply) : reply;
        if (answer && answer.ok) return answer.value;
        throw String(answer && answer.error !== undefined ? answer.error : '命令 ' + name + ' 失败');
      },
      function (error) {
        throw String(error && error.message !== undefined ? error.message : error);
      });
  }

  const listeners = new Map();
  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen 需要一个处理函数');
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    // A wrapper per call, so that listening twice with one function needs two unlistens.
    const entry = function (e) { handler(e); };
    listeners.get(name).add(entry);
    return Promise.resolve(function unlisten() {
      const set = listeners.get(name);
      if (set) set.delete(entry);
    });
  }

  Object.defineProperty(window, '__vantoryShellEmit', {
    value: function (k, name, payload) {
      if (k !== key) return;
      const set = listeners.get(name);
      if (!set) return;
      for (const entry of Array.from(set)) {
        try {
          entry({ payload: payload });
        } catch (e) {
          setTimeout(function () { throw e; });
        }
      }
    },
    enumerable: false, writable: false, configurable: false,
  });

  Object.defineProperty(window, '__VANTORY_SHELL__', {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    enumerable: false, writable: false, configurable: false,
  });

  // The link rule: the first anchor at or above the clicked element decides; an http(s), mailto
  // or tel address with target "_blank" goes to the default browser and the page stays.
  function installLinkRule() {
    window.addEventListener('click', function (e) {
      let el = e.target;
      while (el && !(el instanceof HTMLAnchorElement)) el = el.parentElement;
      if (!el) return;
      const href = el.getAttribute('href') || '';
      if (el.target !== '_blank' || !/^(https?:\/\/|mailto:|tel:)/.test(href)) return;
      e.preventDefault();
      invoke('open_url', { url: href }).catch(function () {});
    }, true);
  }
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', installLinkRule, { once: true });
  } else {
    installLinkRule();
  }
})(__VANTORY_BRIDGE_CONFIG__);
