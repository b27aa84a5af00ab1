// The shell's bridge, injected by the shell before any page script, into the top frame of pages
// of the app origin (vantory://localhost; https://vantory.localhost on Windows) only. The page
// sees one global:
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
// a message without it. The configuration below (key, server URL, channel) is put in by the shell
// at start.
//
// Linux (WebKitGTK): the shell's message handler is not in the page's world at all; messages go
// as events of the launch's private type (config.channel) on the document to the shell's relay
// (bridge_relay.js), which posts them from a script world of its own.
// Windows (WebView2): the app origin is https://vantory.localhost and messages go through
// window.chrome.webview, whose posting methods this script guards first, in any frame the
// runtime runs it in (below).
(function (config) {
  'use strict';
  const defineProperty = Object.defineProperty;
  const apply = Reflect.apply;
  const maxLength = config.maxMessageLength;

  // WebView2 copies whatever a frame hands window.chrome.webview.postMessage (or
  // postMessageWithAdditionalObjects) out of the page before the shell sees a byte of it, so the
  // shell cannot measure a message first, as the Linux relay does. Every posting method a page
  // script can reach, the object's own and each one on its prototype chain (where the runtime may
  // keep it), is replaced here, before any page script runs and in every frame this runs in, by
  // one that refuses what the shell would refuse: a message that is not a string (the shell reads
  // strings only), longer than the shell takes, or not valid text. Locked, so that no page script
  // can put the runtime's own back, uncover it or take it; the bridge keeps it for its own calls.
  function guardPosting(webview) {
    const getPrototypeOf = Object.getPrototypeOf;
    const describe = Object.getOwnPropertyDescriptor;
    const TypeErrorOf = TypeError;
    const RangeErrorOf = RangeError;
    const wellFormed = String.prototype.isWellFormed;
    const test = RegExp.prototype.test;
    // Without a lookbehind, which older engines cannot parse (this script runs on both systems).
    const unpaired = /[\ud800-\udbff](?![\udc00-\udfff])|(?:^|[^\ud800-\udbff])[\udc00-\udfff]/;
    const lock = function (holder, name, locked) {
      try {
        defineProperty(holder, name, locked);
      } catch (_) {
        // Locked by the runtime already: no page script can change it either.
      }
    };
    const check = function (message) {
      if (typeof message !== 'string') throw new TypeErrorOf(config.notText);
      // The length first: it is known without reading the text.
      if (message.length > maxLength) throw new RangeErrorOf(config.tooLarge);
      if (wellFormed ? !apply(wellFormed, message, []) : apply(test, unpaired, [message])) throw new TypeErrorOf(config.notText);
    };
    const names = ['postMessage', 'postMessageWithAdditionalObjects'];
    let own = null;
    for (let n = 0; n < names.length; n++) {
      const name = names[n];
      let nearest = null;
      for (let holder = webview; holder !== null; holder = getPrototypeOf(holder)) {
        const found = describe(holder, name);
        if (!found || typeof found.value !== 'function') continue;
        const method = found.value;
        // A method (no prototype, not a constructor) that checks, then calls the runtime's.
        const guarded = {
          [name](message) {
            check(message);
            return apply(method, this, arguments);
          },
        }[name];
        const locked = { __proto__: null, value: guarded, writable: false, enumerable: found.enumerable, configurable: false };
        lock(holder, name, locked);
        if (!nearest) nearest = { holder: holder, method: method, locked: locked };
      }
      if (!nearest) continue;
      // An own property, locked, in front of the chain: what the object answers never changes.
      if (nearest.holder !== webview) lock(webview, name, nearest.locked);
      if (name === 'postMessage') own = nearest.method;
    }
    return own;
  }
  const webview = window.chrome && window.chrome.webview;
  const realPost = webview && typeof webview === 'object' ? guardPosting(webview) : null;

  if (window !== window.top) return;
  const linux = location.protocol === 'vantory:' && location.host === 'localhost';
  const windows = location.protocol === 'https:' && location.host === 'vantory.localhost';
  const channel = linux ? (typeof config.channel === 'string' ? document : null)
    : windows ? realPost && webview : null;
  if (!channel) return;

  // Everything the bridge calls is taken now, before any page script runs: a page script that
  // later replaces a global or a prototype method (JSON.stringify, the channel's postMessage,
  // Promise.prototype.then, Map.prototype.get ...) must see neither the key nor another call's
  // reply. Below this block nothing looks a method up on a shared object at call time.
  let post = null;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const create = Object.create;
  const keys = Object.keys;
  const freeze = Object.freeze;
  const OriginalPromise = Promise;
  const then = Promise.prototype.then;
  const toText = String;
  const later = setTimeout;
  const addListener = EventTarget.prototype.addEventListener;
  const AnchorElement = HTMLAnchorElement;
  const linkPattern = /^(https?:\/\/|mailto:|tel:)/;
  const matches = RegExp.prototype.test;
  // JSON.stringify writes a lone surrogate as an escape (\udXXX) and nothing else that way (a
  // pair stays two characters, a typed "\u" gets its backslash doubled).
  const loneSurrogate = /(?:^|[^\\])(?:\\\\)*\\ud[89a-f][0-9a-f]{2}/;

  // Neither channel answers a post itself: each answer comes back as [number, answer] (a web
  // message from the shell on Windows; an event of the private reply type from the relay on
  // Linux, as JSON text), and the call with that number takes it.
  {
    const isArray = Array.isArray;
    const waiting = create(null);
    let nextCall = 0;
    const take = function (answer) {
      if (!isArray(answer) || answer.length !== 2 || typeof answer[0] !== 'number') return;
      const id = 'c' + answer[0];
      const resolve = waiting[id];
      if (!resolve) return;
      delete waiting[id];
      // Boxed without a prototype: resolving with the answer object itself would read its
      // `then`, which a page can define on Object.prototype to see every reply.
      resolve({ __proto__: null, reply: answer[1] });
    };
    if (windows) {
      const send = function (text) { apply(realPost, channel, [text]); };
      const data = Object.getOwnPropertyDescriptor(MessageEvent.prototype, 'data').get;
      apply(addListener, channel, ['message', function (e) { take(apply(data, e, [])); }]);
      post = function (text) {
        return new OriginalPromise(function (resolve) {
          const number = ++nextCall;
          waiting['c' + number] = resolve;
          send('[' + number + ',' + text + ']');
        });
      };
    } else {
      // The message travels as the event's detail, the page's string itself (a string crosses
      // into the relay's world as it is). The relay takes the event synchronously and cancels it
      // to say it heard it, numbering the calls it hears as this side numbers the calls it sent.
      const detail = Object.getOwnPropertyDescriptor(CustomEvent.prototype, 'detail').get;
      const dispatch = EventTarget.prototype.dispatchEvent;
      const CustomEventOf = CustomEvent;
      const requestType = config.channel + ':request';
      apply(addListener, channel, [config.channel + ':reply', function (e) {
        const text = apply(detail, e, []);
        if (typeof text !== 'string') return;
        let answer;
        try {
          answer = parse(text);
        } catch (_) {
          return;
        }
        take(answer);
      }, true]);
      post = function (text) {
        return new OriginalPromise(function (resolve, reject) {
          // A dictionary without a prototype: no getter a page adds to Object.prototype reads it.
          const event = new CustomEventOf(requestType,
            { __proto__: null, detail: text, cancelable: true, bubbles: false, composed: false });
          const number = nextCall + 1;
          waiting['c' + number] = resolve;
          if (apply(dispatch, channel, [event])) {
            delete waiting['c' + number];
            reject('调用未送达：壳程序的通道不可用');
            return;
          }
          nextCall = number;
        });
      };
    }
  }

  const key = config.key;
  // The key as JSON text once, so that no call puts it into an object a hook could read.
  const keyField = '{"key":' + stringify(key);

  // No full screen (the interface never changes the window's size). WebKitGTK has a setting that
  // hides the Fullscreen API; WebView2 has none, so on Windows the API is taken away here, before
  // any page script runs, and a request is refused before anything shows. (The shell still makes
  // the page leave full screen should a frame's own request get there.)
  if (windows) {
    const refuse = function () { return fail(new TypeError('Full screen is not available')); };
    const off = { value: refuse, writable: false, configurable: false };
    defineProperty(Element.prototype, 'requestFullscreen', off);
    if ('webkitRequestFullscreen' in Element.prototype) defineProperty(Element.prototype, 'webkitRequestFullscreen', off);
    defineProperty(Document.prototype, 'fullscreenEnabled', { get: function () { return false; }, configurable: false });
  }

  if (typeof config.serverUrl === 'string') {
    try {
      localStorage.setItem('vantory_server_url', config.serverUrl);
    } catch (_) {
      // Storage refused: the console falls back to its built-in server.
    }
  }

  function fail(message) {
    return new OriginalPromise(function (_, reject) { reject(message); });
  }

  function invoke(name, args) {
    let message;
    try {
      const cmd = toText(name);
      // The caller's own arguments go through stringify (their toJSON hooks see only them).
      const argsText = args === undefined ? '{}' : stringify(args);
      message = keyField + ',"cmd":' + stringify(cmd) + (argsText === undefined ? '' : ',"args":' + argsText) + '}';
    } catch (e) {
      return fail('命令 ' + toText(name) + ' 的参数无法序列化');
    }
    // Refused here, in the page, before anything is copied out of it: a message longer than the
    // shell takes, or one with a lone surrogate, which has no UTF-8 form.
    if (message.length > maxLength) return fail(config.tooLarge);
    if (apply(matches, loneSurrogate, [message])) return fail(config.notText);
    return new OriginalPromise(function (resolve, reject) {
      let pending;
      try {
        pending = post(message);
      } catch (e) {
        reject(toText(e && e.message !== undefined ? e.message : e));
        return;
      }
      // An own, undefined `constructor` makes then() use the engine's own Promise: no page
      // getter or species constructor ever gets hold of this promise or its result.
      defineProperty(pending, 'constructor', { __proto__: null, value: undefined });
      apply(then, pending, [
        function (box) {
          try {
            const reply = box.reply;
            const answer = typeof reply === 'string' ? parse(reply) : reply;
            if (answer && answer.ok === true) resolve(answer.value);
            else reject(toText(answer && answer.error !== undefined ? answer.error : '命令 ' + name + ' 失败'));
          } catch (e) {
            reject('命令 ' + toText(name) + ' 的结果无法读取');
          }
        },
        function (error) {
          reject(toText(error && error.message !== undefined ? error.message : error));
        }]);
    });
  }

  // Listeners by event name, in objects without a prototype: nothing a page adds to
  // Object.prototype or Map.prototype is consulted when an event is delivered.
  const listeners = create(null);
  let nextListener = 0;
  function listen(event, handler) {
    if (typeof handler !== 'function') return fail('listen 需要一个处理函数');
    const name = toText(event);
    const set = listeners[name] || (listeners[name] = create(null));
    // A wrapper per call, so that listening twice with one function needs two unlistens.
    const id = 'l' + nextListener++;
    set[id] = function (e) { handler(e); };
    const unlisten = function unlisten() { delete set[id]; };
    return new OriginalPromise(function (resolve) { resolve(unlisten); });
  }

  defineProperty(window, '__vantoryShellEmit', {
    value: function (k, name, payload) {
      if (k !== key) return;
      const set = listeners[toText(name)];
      if (!set) return;
      const ids = keys(set);
      for (let i = 0; i < ids.length; i++) {
        const entry = set[ids[i]];
        if (!entry) continue;
        try {
          entry({ payload: payload });
        } catch (e) {
          later(function () { throw e; });
        }
      }
    },
    enumerable: false, writable: false, configurable: false,
  });

  defineProperty(window, '__VANTORY_SHELL__', {
    value: freeze({ invoke: invoke, listen: listen }),
    enumerable: false, writable: false, configurable: false,
  });

  // The link rule: the first anchor at or above the clicked element decides; an http(s), mailto
  // or tel address with target "_blank" goes to the default browser and the page stays.
  function installLinkRule() {
    apply(addListener, window, ['click', function (e) {
      let el = e.target;
      while (el && !(el instanceof AnchorElement)) el = el.parentElement;
      if (!el) return;
      const href = el.getAttribute('href') || '';
      if (el.target !== '_blank' || !apply(matches, linkPattern, [href])) return;
      e.preventDefault();
      apply(then, invoke('open_url', { url: href }), [undefined, function () {}]);
    }, true]);
  }
  if (document.readyState === 'loading') {
    apply(addListener, document, ['DOMContentLoaded', installLinkRule, { once: true }]);
  } else {
    installLinkRule();
  }
})(__VANTORY_BRIDGE_CONFIG__);
