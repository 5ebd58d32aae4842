// Wires the bridge's four commands into the desktop's command table.
//
// The shell supplies the main web view's cookie store and browsing-data reset;
// the calling web view's label and page address come with each call. The
// single-request answer is the response frame as a binary JSON value
// (nlohmann::json::binary), which the shell hands to the page as raw bytes.
#pragma once

#include <memory>

#include "desktop/src/commands/command_table.h"
#include "desktop/src/http_bridge/api_request.h"
#include "desktop/src/http_bridge/desktop_http.h"
#include "desktop/src/http_bridge/web_view.h"

namespace korvel::http_bridge {

struct BridgeShell {
  std::shared_ptr<DesktopHttp> http;
  AppUiOrigin app;
  std::shared_ptr<CookieStore> cookies;  // the main web view's
  std::shared_ptr<MainWebView> main;
};

void register_http_bridge_commands(desktop::CommandTable& table, BridgeShell shell);

}  // namespace korvel::http_bridge
