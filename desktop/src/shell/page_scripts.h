// The scripts every page of the main window runs before its own: the page API
// (invoke, channels, events), its bridge to the shell, and the native HTTP
// bridge's announcement.
//
// The shell's message handler lives in a script world of its own, which only
// the bridge script joins, and the bridge is injected into the top frame only:
// a sub-frame (a cross-origin iframe included) has no way to post to the
// shell, and the page's own scripts (the main world) cannot reach the
// handler's globals or replace the intrinsics the bridge uses. The bridge and
// the page API speak through DOM events on the window carrying texts, which
// pass between worlds unchanged. Both stand down on any page whose origin is
// not the app's own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvel::desktop {

// The name of the script-message handler the bridge posts to, and of the
// script world the handler and the bridge live in.
inline constexpr std::string_view kMessageHandler = "korvel";
inline constexpr std::string_view kScriptWorld = "korvel";

// The page API, for the main world: defines `window.__KORVEL__` with
// `invoke(cmd, args)` (a promise of the command's result, rejected with its
// failure text), `Channel` (pass one as an argument; its `onmessage` gets each
// message), `listen(event, handler)` (a promise of the function that stops
// listening) and `unlisten`. It takes its intrinsics before the page's
// scripts run. Nothing is defined on a page outside `app_origin`.
std::string page_api_script(std::string_view app_origin);
// The bridge, for kScriptWorld: carries the page API's calls to the message
// handler and the shell's deliveries (deliver_script) to the page API.
std::string page_bridge_script(std::string_view app_origin);

// A script for kScriptWorld that hands one event (its payload as JSON text)
// or one channel message to the page. It evaluates to "taken", "closed" (the
// page holds no such channel, or no page API) or "away" (the frame shows a
// page of another origin).
std::string deliver_event_script(std::string_view event, std::string_view payload_json);
std::string deliver_channel_script(std::uint64_t channel_id, std::string_view message_json);

// A script for kScriptWorld that hands the reply of the page API's call
// `call` (the name the bridge gave it) to the page; "closed" when the frame
// holds another page load than the one that made the call.
std::string deliver_reply_script(std::string_view call, std::string_view reply_json);

// "Object.defineProperty(window, '__KORVEL_NATIVE_HTTP__', { value: <origin> });"
// with the origin as a JSON string.
std::string native_http_script(std::string_view api_origin);

}  // namespace korvel::desktop
