/*
 * Adapts the desktop's command table to the bridge's own functions. Each handler turns a table
 * call into the types those functions take, runs one of them and turns the outcome back into a
 * CommandResult, passing errors on unchanged. The handlers share one BridgeShell, so a cancel acts
 * on the same DesktopHttp that the requests and streams run on.
 */
#include "desktop/src/http_bridge/bridge_registration.h"

#include <atomic>
#include <nlohmann/json.hpp>

#include "desktop/src/commands/args.h"
#include "desktop/src/http_bridge/api_commands.h"
#include "util/json/dom.h"

namespace korvel::http_bridge {

namespace {

using desktop::Args;
using desktop::CommandCall;
using desktop::CommandResult;

// The caller as the command table describes it: its label and the page it
// showed when it called.
class CallerView : public CallingWebView {
 public:
  CallerView(const desktop::Caller& caller, std::shared_ptr<CookieStore> cookies)
      : label_(caller.webview_label), page_(caller.page_url), cookies_(std::move(cookies)) {}
  std::string label() const override { return label_; }
  boost::asio::awaitable<Result<std::string>> page_url() override {
    // An empty address counts as unknown and becomes an error, so callers never receive an empty
    // string as a page.
    if (page_.empty()) co_return Err(Error("no page address"));
    co_return page_;
  }
  CookieStore& cookie_store() override { return *cookies_; }

 private:
  std::string label_;
  std::string page_;
  std::shared_ptr<CookieStore> cookies_;
};

// Frames go to the page as their own text (the page keeps their member
// order). Once the page reports the channel gone (closed, or the page left),
// the request is cancelled and no further frame is sent.
class TableChannel : public FrameChannel {
 public:
  TableChannel(desktop::Channel channel, std::shared_ptr<DesktopHttp> http, std::string request_id)
      : channel_(std::move(channel)), http_(std::move(http)), request_id_(std::move(request_id)) {}
  Status send(std::string json_text) override {
    if (gone_->load()) return Err(Error("stream closed"));
    // Success here means only that the frame was handed over; a lost channel shows up at a later
    // send. The callback captures copies and shared pointers, not this, so it stays valid after
    // the TableChannel is destroyed.
    channel_.send_text(std::move(json_text), [gone = gone_, http = http_, id = request_id_] {
      // Each frame brings its own callback. If two of them fire, the first exchange returns false
      // and cancels, the second returns true and does nothing.
      if (!gone->exchange(true)) http->cancel(id);
    });
    return {};
  }

 private:
  desktop::Channel channel_;
  std::shared_ptr<DesktopHttp> http_;
  std::string request_id_;
  std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
};

InvokePayload payload_of(const desktop::Payload& payload) {
  if (auto* bytes = std::get_if<desktop::BytesPayload>(&payload)) {
    return InvokePayload::bytes(bytes->bytes);
  }
  // Parsed JSON is serialized again as text; dump() throws if a string in it is not valid UTF-8.
  return InvokePayload::json(std::get<nlohmann::json>(payload).dump());
}

}  // namespace

// The handlers dereference http, cookies and main without a check, so all three must be set before
// registration.
void register_http_bridge_commands(desktop::CommandTable& table, BridgeShell shell) {
  auto s = std::make_shared<BridgeShell>(std::move(shell));
  table.add_task("desktop_api_request", [s](CommandCall call) -> async::awaitable<CommandResult> {
    CallerView view(call.caller, s->cookies);
    auto frame = co_await desktop_api_request(view, *s->http, s->app, payload_of(call.payload));
    if (!frame) co_return frame.error();
    co_return nlohmann::json::binary(std::vector<std::uint8_t>(frame->begin(), frame->end()));
  });
  table.add_task("desktop_api_stream", [s](CommandCall call) -> async::awaitable<CommandResult> {
    Args args(call);
    ApiRequest request;
    desktop::Channel channel;
    args.required("request", request);
    args.channel("channel", channel);
    if (auto failed = args.failure()) co_return *failed;
    CallerView view(call.caller, s->cookies);
    // Must be built before the next statement, which moves request away; the channel keeps its own
    // copy of the id for cancelling.
    TableChannel frames(channel, s->http, request.id);
    Status done = co_await desktop_api_stream(view, *s->http, s->app, std::move(request), frames);
    if (!done) co_return done.error();
    // The frames have already gone through the channel, so success carries just a JSON null.
    co_return nlohmann::json();
  });
  table.add_inline("desktop_api_cancel", [s](CommandCall call) -> CommandResult {
    Args args(call);
    std::string id;
    args.required("id", id);
    if (auto failed = args.failure()) return *failed;
    desktop_api_cancel(*s->http, id);
    return nlohmann::json();
  });
  table.add_task("desktop_clear_web_data", [s](CommandCall) -> async::awaitable<CommandResult> {
    Status cleared = co_await desktop_clear_web_data(*s->http, *s->main);
    if (!cleared) co_return cleared.error();
    co_return nlohmann::json();
  });
}

}  // namespace korvel::http_bridge
