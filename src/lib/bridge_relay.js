// The Linux shell's relay: the only script in the script world "vantory-bridge", where the shell's
// message handler (window.webkit.messageHandlers.vantory) lives. The page's world has no handler
// at all, so nothing a page script (or a frame's) does can hand WebKit a message to copy into the
// shell: a message gets there only through this relay, which measures it first.
//
// The page's bridge (bridge.js) sends each message as a CustomEvent of the launch's private type
// on the document; a string detail is the page's own string, read here without a copy. The relay
// accepts it (preventDefault, which the bridge reads as "heard"), numbers it as the bridge does,
// refuses a message that is not a string or is longer than the shell takes (reading only its
// length), and answers with "[number,reply]" as an event of the private reply type.
(function (config) {
  'use strict';
  if (window !== window.top || typeof config.channel !== 'string') return;
  if (location.protocol !== 'vantory:' || location.host !== 'localhost') return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vantory;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const target = document;
  const requestType = config.channel + ':request';
  const replyType = config.channel + ':reply';
  let received = 0;

  function answer(number, reply) {
    target.dispatchEvent(new CustomEvent(replyType, { detail: '[' + number + ',' + reply + ']' }));
  }
  function failure(text) {
    return JSON.stringify({ ok: false, error: String(text) });
  }

  target.addEventListener(requestType, function (e) {
    if (!e.cancelable) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    const number = ++received;
    const message = e.detail;
    if (typeof message !== 'string') return answer(number, failure(config.notText));
    if (message.length > config.maxMessageLength) return answer(number, failure(config.tooLarge));
    post(message).then(
      function (reply) { answer(number, typeof reply === 'string' ? reply : failure(config.notText)); },
      function (error) { answer(number, failure(error && error.message !== undefined ? error.message : error)); });
  }, true);
})(__VANTORY_BRIDGE_CONFIG__);
