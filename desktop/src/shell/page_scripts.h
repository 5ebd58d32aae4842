// The scripts every page of the main window runs before its own: the page API
// (invoke, channels, events) and the native HTTP bridge's announcement.
#pragma once

#include <string>
#include <string_view>

namespace korvel::desktop {

// The name of the script-message handler the page API posts to.
inline constexpr std::string_view kMessageHandler = "korvel";

// The page API: defines `window.__KORVEL__` with `invoke(cmd, args)` (a
// promise of the command's result, rejected with its failure text),
// `Channel` (pass one as an argument; its `onmessage` gets each message),
// `listen(event, handler)` (a promise of the function that stops listening)
// and `unlisten`. Native code delivers with `__KORVEL__.__deliver_event(name,
// payload)` and `__KORVEL__.__deliver_channel(id, message)`.
std::string_view page_api_script();

// "Object.defineProperty(window, '__KORVEL_NATIVE_HTTP__', { value: <origin> });"
// with the origin as a JSON string.
std::string native_http_script(std::string_view api_origin);

}  // namespace korvel::desktop
