// The page-side half of the shell. The shell injects it into the main frame of its window, for
// documents of the application's own origin only, before any script of the page runs, and calls
// it with its configuration: { key, handler }.
//
// It defines window.__QUORVEL_SHELL__ (frozen, not writable):
//   invoke(command, args = {}, options)  -> Promise of the command's JSON reply; on failure the
//       promise is rejected with the error value itself (a plain string for a text error).
//       `args` is sent as JSON: members set to undefined are left out, an ArrayBuffer or typed
//       array becomes a list of its numbers. `options` is accepted and unused.
//   transformCallback(callback, once = false) -> numeric id through which the shell calls it.
//   unregisterCallback(id)
//   events.listen(event, handler) -> Promise of a function that removes the listener again;
//       `handler` receives { event, id, payload } for each event of that name.
//   events.unregisterListener(event, eventId): the page-side half of removing a listener (no
//       further delivery to it); events.listen's remover calls it before it tells the shell.
//   deliver(tag, event, listeners, payload): how the shell hands an event in; ignored unless
//       `tag` is this document's page-generation tag.
//
// The invoke key stays inside this closure: an invocation without it is refused by the shell,
// which is how frames that did not get this script (other frames, other origins) are kept out.
(function installShell(config) {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__QUORVEL_SHELL__')) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers[config.handler];
  if (!channel) return;

  // Taken now, before any script of the page could replace them.
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const PromiseOf = Promise;
  const randomFill = crypto.getRandomValues.bind(crypto);
  const freeze = Object.freeze;

  // This document's page-generation tag.
  const tag = Array.from(randomFill(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');

  const callbacks = new Map();
  const removedListeners = new Set();

  function errorText(error) {
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  }

  function newCallbackId() {
    for (;;) {
      const id = randomFill(new Uint32Array(1))[0];
      if (id !== 0 && !callbacks.has(id)) return id;
    }
  }

  function transformCallback(callback, once = false) {
    const id = newCallbackId();
    callbacks.set(id, (data) => {
      if (once) callbacks.delete(id);
      if (typeof callback === 'function') return callback(data);
      return undefined;
    });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  // By their tags rather than instanceof, so that buffers made in another frame count too.
  const tagOf = (value) => Object.prototype.toString.call(value);
  function wireValue(key, value) {
    if (tagOf(value) === '[object ArrayBuffer]') return Array.from(new Uint8Array(value));
    if (ArrayBuffer.isView(value)) {
      const bytes = tagOf(value) === '[object DataView]';
      return Array.from(bytes ? new Uint8Array(value.buffer, value.byteOffset, value.byteLength) : value);
    }
    return value;
  }

  function invoke(command, args = {}, options) {
    void options;
    return new PromiseOf((resolve, reject) => {
      let frame;
      try {
        frame = stringify([config.key, tag, String(command), args === undefined ? {} : args], wireValue);
      } catch (error) {
        reject(errorText(error));
        return;
      }
      post(frame).then(
        (reply) => {
          let value;
          try {
            if (typeof reply !== 'string' || reply.length < 2) throw new Error();
            value = parse(reply.slice(1));
          } catch (_) {
            reject('malformed reply from the shell');
            return;
          }
          if (reply[0] === '1') resolve(value);
          else reject(value);
        },
        (error) => reject(errorText(error)),
      );
    });
  }

  function unregisterListener(event, eventId) {
    void event;
    removedListeners.add(eventId);
  }

  async function listen(event, handler) {
    const handlerId = transformCallback(handler);
    let eventId;
    try {
      eventId = await invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: handlerId });
    } catch (error) {
      unregisterCallback(handlerId);
      throw error;
    }
    return () => {
      unregisterListener(event, eventId);
      unregisterCallback(handlerId);
      return invoke('plugin:event|unlisten', { event, eventId });
    };
  }

  function deliver(documentTag, event, listeners, payload) {
    if (documentTag !== tag) return;
    for (const [eventId, handlerId] of listeners) {
      if (removedListeners.has(eventId)) continue;
      const callback = callbacks.get(handlerId);
      if (!callback) continue;
      try {
        callback({ event, id: eventId, payload });
      } catch (error) {
        // One failing handler must not keep the event from the others; it still shows as uncaught.
        queueMicrotask(() => {
          throw error;
        });
      }
    }
  }

  const shell = freeze({
    invoke,
    transformCallback,
    unregisterCallback,
    events: freeze({ listen, unregisterListener }),
    deliver,
  });
  Object.defineProperty(window, '__QUORVEL_SHELL__', {
    value: shell,
    enumerable: false,
    configurable: false,
    writable: false,
  });
})
