#include "desktop/src/shell/page_scripts.h"

#include <nlohmann/json.hpp>

namespace korvel::desktop {

std::string_view page_api_script() {
  static constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  if (window.__KORVEL__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers.korvel;
  if (!port) return;
  var channels = new Map();
  var nextChannel = 1;
  var listeners = new Map();

  function bytesToBase64(value) {
    var view = value instanceof ArrayBuffer ? new Uint8Array(value)
                                            : new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    var text = '';
    for (var i = 0; i < view.length; i++) text += String.fromCharCode(view[i]);
    return btoa(text);
  }

  function invoke(cmd, args) {
    var message;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      message = { cmd: String(cmd), bytes: bytesToBase64(args) };
    } else {
      message = { cmd: String(cmd), args: args === undefined ? {} : args };
    }
    return port.postMessage(JSON.stringify(message)).then(function (text) {
      var reply = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(reply, 'err')) throw reply.err;
      if (Object.prototype.hasOwnProperty.call(reply, 'bytes')) {
        var text = atob(reply.bytes), out = new Uint8Array(text.length);
        for (var i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
        return out.buffer;
      }
      return reply.ok;
    });
  }

  function Channel(onmessage) {
    this.id = nextChannel++;
    this.onmessage = onmessage || null;
    channels.set(this.id, this);
  }
  Channel.prototype.toJSON = function () { return '__CHANNEL__:' + this.id; };
  Channel.prototype.close = function () { channels.delete(this.id); };

  // A handler takes events from the moment listen is called: the shell may emit
  // one while the registration's reply is still on its way, and that event is
  // the listener's. It learns its id with the reply, and goes when the shell
  // refuses it or it is stopped.
  function listen(event, handler) {
    event = String(event);
    var entry = { id: null, handler: handler };
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(entry);
    return invoke('plugin:event|listen', { event: event }).then(function (id) {
      entry.id = id;
      return function () { return unlisten(event, id); };
    }, function (err) {
      listeners.get(event).delete(entry);
      throw err;
    });
  }

  function unlisten(event, id) {
    event = String(event);
    var forEvent = listeners.get(event);
    if (forEvent) {
      forEvent.forEach(function (entry) {
        if (entry.id === id) forEvent.delete(entry);
      });
    }
    return invoke('plugin:event|unlisten', { event: event, eventId: id });
  }

  function deliverEvent(name, payload) {
    var forEvent = listeners.get(name);
    if (!forEvent) return;
    Array.from(forEvent).forEach(function (entry) {
      if (!forEvent.has(entry)) return;
      try { entry.handler({ event: name, id: entry.id, payload: payload }); } catch (e) { console.error(e); }
    });
  }

  function deliverChannel(id, message) {
    var channel = channels.get(id);
    if (channel && typeof channel.onmessage === 'function') channel.onmessage(message);
  }

  Object.defineProperty(window, '__KORVEL__', {
    value: Object.freeze({
      invoke: invoke, Channel: Channel, listen: listen, unlisten: unlisten,
      __deliver_event: deliverEvent, __deliver_channel: deliverChannel
    })
  });
})();
)JS";
  return kScript;
}

std::string native_http_script(std::string_view api_origin) {
  return "Object.defineProperty(window, '__KORVEL_NATIVE_HTTP__', { value: " +
         nlohmann::json(std::string(api_origin)).dump() + " });";
}

}  // namespace korvel::desktop
