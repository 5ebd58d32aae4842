/*
 * Holds the two scripts that join the page to the shell and builds the short scripts that carry
 * deliveries back. A call starts in the page API's invoke, crosses to the bridge as a DOM event
 * and goes on to the shell's message handler. The answer returns through deliver_reply_script, the
 * bridge's __korvel_deliver__ and another DOM event, which settles the waiting promise. Events and
 * channel messages take the same way back without a call before them. The DOM event names and the
 * "id, newline, text" framing appear in both scripts and must be changed together.
 */
#include "desktop/src/shell/page_scripts.h"

#include <nlohmann/json.hpp>

namespace korvel::desktop {

namespace {

// Replaces each "@APP@" in `script` with the origin as a JSON string.
std::string with_origin(std::string_view script, std::string_view app_origin) {
  // dump() adds the quotes and escapes, so the marker stands unquoted in the scripts. They compare
  // the result with protocol, "//" and host as plain text, so an origin with a trailing slash
  // would match no page and both scripts would stand down.
  const std::string origin = nlohmann::json(std::string(app_origin)).dump();
  std::string out;
  // Copies the script piece by piece: for "x@APP@y" it appends "x", then the origin, moves on to
  // index 6, finds no further marker and returns with "y" appended. The search runs over the
  // script and not over the output, so marker text inside the origin would not be replaced again.
  for (std::size_t at = 0;;) {
    std::size_t hit = script.find("@APP@", at);
    out.append(script.substr(at, hit == std::string_view::npos ? hit : hit - at));
    if (hit == std::string_view::npos) return out;
    out += origin;
    // 5 is the length of "@APP@"; the two must change together.
    at = hit + 5;
  }
}

// The DOM events between the worlds: "korvel:invoke" (page API to bridge:
// "<call id>\n<message text>"), "korvel:reply" (bridge to page API: "<call
// id>\n<reply text>"), "korvel:event" and "korvel:channel" (bridge to page
// API: the delivery's JSON text; a channel message the page cannot take is
// cancelled).
constexpr std::string_view kPageApi = R"JS((function () {
  'use strict';
  var APP = @APP@;
  if (location.protocol + '//' + location.host !== APP) return;
  if (Object.prototype.hasOwnProperty.call(window, '__KORVEL__')) return;
  // Taken before any page script runs: a replaced prototype method later on
  // changes nothing here.
  var call = Function.prototype.call, bind = Function.prototype.bind;
  function uncurry(f) { return bind.call(call, f); }
  var parse = JSON.parse, stringify = JSON.stringify, toStr = String;
  var hasOwn = uncurry(Object.prototype.hasOwnProperty);
  var create = Object.create, defineProperty = Object.defineProperty, freeze = Object.freeze;
  var PromiseCtor = Promise, then = uncurry(Promise.prototype.then);
  var addListener = uncurry(EventTarget.prototype.addEventListener);
  var dispatch = uncurry(EventTarget.prototype.dispatchEvent);
  var preventDefault = uncurry(Event.prototype.preventDefault);
  var detailOf = uncurry(Object.getOwnPropertyDescriptor(CustomEvent.prototype, 'detail').get);
  var CustomEventCtor = CustomEvent;
  var indexOf = uncurry(String.prototype.indexOf), slice = uncurry(String.prototype.slice);
  var isView = ArrayBuffer.isView, ArrayBufferCtor = ArrayBuffer, Uint8ArrayCtor = Uint8Array;
  var fromCharCode = String.fromCharCode, charCodeAt = uncurry(String.prototype.charCodeAt);
  var b64 = btoa, unb64 = atob, logError = console.error;
  var target = window;

  var channels = create(null);
  var nextChannel = 1;
  var listeners = create(null);  // event name -> array of {id, handler}
  var pending = create(null);    // call id -> {resolve, reject}
  var nextCall = 1;

  function bytesToBase64(value) {
    var view = value instanceof ArrayBufferCtor ? new Uint8ArrayCtor(value)
                                                : new Uint8ArrayCtor(value.buffer, value.byteOffset, value.byteLength);
    var text = '';
    for (var i = 0; i < view.length; i++) text += fromCharCode(view[i]);
    return b64(text);
  }

  function post(name, detail) {
    dispatch(target, new CustomEventCtor(name, { detail: detail }));
  }

  function invoke(cmd, args) {
    var message;
    if (args instanceof ArrayBufferCtor || isView(args)) {
      message = { cmd: toStr(cmd), bytes: bytesToBase64(args) };
    } else {
      message = { cmd: toStr(cmd), args: args === undefined ? {} : args };
    }
    var id = nextCall++;
    var text = stringify(message);
    return new PromiseCtor(function (resolve, reject) {
      pending[id] = { resolve: resolve, reject: reject };
      post('korvel:invoke', id + '\n' + text);
    });
  }

  addListener(target, 'korvel:reply', function (e) {
    var detail = detailOf(e);
    if (typeof detail !== 'string') return;
    var cut = indexOf(detail, '\n');
    var id = +slice(detail, 0, cut);
    var waiting = pending[id];
    if (!waiting) return;
    delete pending[id];
    var reply = parse(slice(detail, cut + 1));
    if (hasOwn(reply, 'err')) return waiting.reject(reply.err);
    if (hasOwn(reply, 'bytes')) {
      var raw = unb64(reply.bytes), out = new Uint8ArrayCtor(raw.length);
      for (var i = 0; i < raw.length; i++) out[i] = charCodeAt(raw, i);
      return waiting.resolve(out.buffer);
    }
    waiting.resolve(reply.ok);
  });

  function Channel(onmessage) {
    this.id = nextChannel++;
    this.onmessage = onmessage || null;
    channels[this.id] = this;
  }
  Channel.prototype.toJSON = function () { return '__CHANNEL__:' + this.id; };
  Channel.prototype.close = function () { delete channels[this.id]; };

  // A handler takes events from the moment listen is called: the shell may emit
  // one while the registration's reply is still on its way, and that event is
  // the listener's. It learns its id with the reply, and goes when the shell
  // refuses it or it is stopped.
  function removeEntry(event, match) {
    var list = listeners[event];
    if (!list) return;
    var kept = [];
    for (var i = 0; i < list.length; i++) if (!match(list[i])) kept[kept.length] = list[i];
    listeners[event] = kept;
  }

  function listen(event, handler) {
    event = toStr(event);
    var entry = { id: null, handler: handler };
    var list = listeners[event] || [];
    var grown = [];
    for (var i = 0; i < list.length; i++) grown[i] = list[i];
    grown[grown.length] = entry;
    listeners[event] = grown;
    return then(invoke('plugin:event|listen', { event: event }), function (id) {
      entry.id = id;
      return function () { return unlisten(event, id); };
    }, function (err) {
      removeEntry(event, function (e) { return e === entry; });
      throw err;
    });
  }

  function unlisten(event, id) {
    event = toStr(event);
    removeEntry(event, function (e) { return e.id === id; });
    return invoke('plugin:event|unlisten', { event: event, eventId: id });
  }

  addListener(target, 'korvel:event', function (e) {
    var detail = detailOf(e);
    if (typeof detail !== 'string') return;
    var d = parse(detail);
    var list = listeners[d.event];
    if (!list) return;
    // A snapshot: a handler that stops listening, or another that starts,
    // changes the next event's round, not this one's.
    for (var i = 0; i < list.length; i++) {
      var entry = list[i];
      var current = listeners[d.event];
      var still = false;
      for (var j = 0; current && j < current.length; j++) still = still || current[j] === entry;
      if (!still) continue;
      try { entry.handler({ event: d.event, id: entry.id, payload: d.payload }); } catch (err) { logError(err); }
    }
  });

  addListener(target, 'korvel:channel', function (e) {
    var detail = detailOf(e);
    if (typeof detail !== 'string') return;
    var d = parse(detail);
    var channel = channels[d.id];
    if (!channel) return preventDefault(e);
    if (typeof channel.onmessage === 'function') {
      try { channel.onmessage(d.message); } catch (err) { logError(err); }
    }
  });

  defineProperty(window, '__KORVEL__', {
    value: freeze({ invoke: invoke, Channel: Channel, listen: listen, unlisten: unlisten })
  });
})();
)JS";

// Runs in the shell's own script world: the page's scripts share the DOM with
// it but none of its globals, so the handler and these functions are out of
// their reach.
constexpr std::string_view kBridge = R"JS((function () {
  'use strict';
  var APP = @APP@;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers.korvel;
  if (!port) return;
  function local() { return location.protocol + '//' + location.host === APP; }
  if (!local()) return;
  // Its own world's intrinsics are out of the page's reach already; taken
  // here all the same, so that nothing the bridge calls is looked up later.
  var call = Function.prototype.call, bind = Function.prototype.bind;
  function uncurry(f) { return bind.call(call, f); }
  var stringify = JSON.stringify, toStr = String, CustomEventCtor = CustomEvent;
  var indexOf = uncurry(String.prototype.indexOf), slice = uncurry(String.prototype.slice);
  var then = uncurry(Promise.prototype.then);
  var postMessage = uncurry(port.postMessage);
  var dispatch = uncurry(EventTarget.prototype.dispatchEvent);
  var addListener = uncurry(EventTarget.prototype.addEventListener);
  var detailOf = uncurry(Object.getOwnPropertyDescriptor(CustomEvent.prototype, 'detail').get);
  var target = window;
  function post(name, detail, cancelable) {
    return dispatch(target, new CustomEventCtor(name, { detail: detail, cancelable: !!cancelable }));
  }
  // The shell answers each message at once with nothing and sends the
  // command's reply later, as a delivery into this world: a reply value the
  // shell made for a message that waited (a held history write, a slow
  // server) would outlive what WebKit keeps of the message. The call names
  // this page load too, so that a reply meant for the page before a reload
  // finds no call of the next one.
  var words = new Uint32Array(4);
  crypto.getRandomValues(words);
  var load = words[0] + '.' + words[1] + '.' + words[2] + '.' + words[3] + ':';
  function refuse(id, err) { post('korvel:reply', id + '\n' + stringify({ err: toStr(err) })); }
  addListener(target, 'korvel:invoke', function (e) {
    var detail = detailOf(e);
    if (typeof detail !== 'string' || !local()) return;
    var cut = indexOf(detail, '\n');
    var id = slice(detail, 0, cut);
    var message = stringify({ page: location.href, call: load + id, message: slice(detail, cut + 1) });
    try {
      then(postMessage(port, message), undefined, function (err) { refuse(id, err); });
    } catch (err) {
      refuse(id, err);
    }
  });
  Object.defineProperty(window, '__korvel_deliver__', {
    value: function (kind, text) {
      if (!local()) return 'away';
      if (kind === 'reply') {
        // "<call>\n<reply text>": only a call of this page load is answered.
        var cut = indexOf(text, '\n');
        var call = slice(text, 0, cut);
        if (cut < 0 || slice(call, 0, load.length) !== load) return 'closed';
        post('korvel:reply', slice(call, load.length) + '\n' + slice(text, cut + 1));
        return 'taken';
      }
      return post(kind === 'channel' ? 'korvel:channel' : 'korvel:event', text, true) ? 'taken' : 'closed';
    }
  });
})();
)JS";

// Builds an expression whose value is the delivery's outcome. The typeof test covers a frame where
// the bridge stood down: it yields 'closed' where a bare call would throw. The text is dumped as a
// JSON string literal, so its quotes and newlines cannot end the argument, and the page parses the
// inner JSON itself: {"id":3} travels as "{\"id\":3}". Text may hold bytes that are not valid
// UTF-8; the replace handler substitutes them, where the default one would throw. The kind is one
// of this file's own literals and needs no such care.
std::string deliver_script(std::string_view kind, const std::string& text) {
  return "typeof __korvel_deliver__ === 'function' ? __korvel_deliver__(" +
         nlohmann::json(std::string(kind)).dump() + ", " +
         nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         ") : 'closed'";
}

}  // namespace

// In this script invoke files the promise under its call number before it posts, because dispatch
// is synchronous and the bridge may refuse the call before post returns. A reply removes that
// entry before settling it, so a second reply to the same number is ignored. Binary arguments
// travel as base64 under "bytes", and a reply with "bytes" comes back as an ArrayBuffer. A second
// run in the same window stops at the __KORVEL__ check and so keeps the pending calls and
// listeners.
std::string page_api_script(std::string_view app_origin) {
  return with_origin(kPageApi, app_origin);
}

std::string page_bridge_script(std::string_view app_origin) {
  return with_origin(kBridge, app_origin);
}

// Event "tick" with payload 5 becomes {"event":"tick","payload":5}. The payload is spliced in
// unchecked, so it must be one complete JSON value: empty text would make the page's parse throw
// and no handler would run.
std::string deliver_event_script(std::string_view event, std::string_view payload_json) {
  return deliver_script("event", "{\"event\":" + nlohmann::json(std::string(event)).dump() +
                                     ",\"payload\":" + std::string(payload_json) + "}");
}

// The id is the number that the page's Channel took from its counter, which starts at 1, and sent
// as "__CHANNEL__:3" when passed as an argument. It goes back as a plain number to index the
// page's table. As with events, the message must already be complete JSON.
std::string deliver_channel_script(std::uint64_t channel_id, std::string_view message_json) {
  return deliver_script("channel", "{\"id\":" + std::to_string(channel_id) +
                                       ",\"message\":" + std::string(message_json) + "}");
}

// The bridge cuts at the first newline, so the call name must not contain one, while the reply
// may. The page rejects with "err" if the reply has it, else decodes "bytes", else resolves with
// "ok": {"ok":true} resolves to true.
std::string deliver_reply_script(std::string_view call, std::string_view reply_json) {
  std::string text(call);
  text += '\n';
  text += reply_json;
  return deliver_script("reply", text);
}

// A property defined this way is read-only and cannot be redefined with another value, so page
// scripts that run later cannot change the origin announced here.
std::string native_http_script(std::string_view api_origin) {
  return "Object.defineProperty(window, '__KORVEL_NATIVE_HTTP__', { value: " +
         nlohmann::json(std::string(api_origin)).dump() + " });";
}

}  // namespace korvel::desktop
