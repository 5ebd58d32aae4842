// The front end's two API commands on top of the checked send.
//
// desktop_api_request: one binary request frame in (4-byte big-endian length,
// the ApiRequest JSON, the body bytes), one binary response frame out (length,
// the response head JSON, the body as received), or one failure text.
// desktop_api_stream: the response as "head", "data" (UTF-8 text, decoded
// across chunks) and "end" frames on a message channel; no body, no deadline.
// Both register their id so desktop_api_cancel can stop them, and race the
// exchange against that cancellation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/http_bridge/api_request.h"
#include "platform/http/response.h"
#include "util/result.h"

namespace korvel::http_bridge {

// The response head as compact JSON: status, statusText, headers (grouped by
// first appearance; no set-cookie; values that are not visible ASCII dropped).
std::string response_head_json(const http::ResponseHead& head);

// The invocation's payload: raw bytes, or a JSON value (then it must be an
// array of byte values).
struct InvokePayload {
  bool binary = false;
  std::string data;
  static InvokePayload bytes(std::string b) { return {true, std::move(b)}; }
  static InvokePayload json(std::string text) { return {false, std::move(text)}; }
};

struct RequestFrame {
  ApiRequest request;
  std::optional<std::string> body;  // present when hasBody
};
// "invalid API request frame" for anything that is not a whole frame.
Result<RequestFrame> decode_request_frame(const InvokePayload& payload);

// The `desktop_api_request` command; the answer is the response frame.
boost::asio::awaitable<Result<std::string>> desktop_api_request(CallingWebView& view,
                                                                DesktopHttp& http,
                                                                const AppUiOrigin& app,
                                                                InvokePayload payload);

// The message channel the front end listens on; send() fails when the frame
// cannot be delivered.
class FrameChannel {
 public:
  virtual ~FrameChannel() = default;
  virtual Status send(std::string json_text) = 0;
};

// Carries an incomplete UTF-8 character from one chunk to the next.
class Utf8Carry {
 public:
  enum class Outcome { kText, kNothing, kInvalid };
  // Appends `chunk`; on kText `text` holds the longest complete valid prefix.
  Outcome push(std::string_view chunk, std::string& text);
  std::size_t pending() const { return buffer_.size(); }

 private:
  std::string buffer_;
};

// The `desktop_api_stream` command; null (success) once "end" was sent.
boost::asio::awaitable<Status> desktop_api_stream(CallingWebView& view, DesktopHttp& http,
                                                  const AppUiOrigin& app, ApiRequest request,
                                                  FrameChannel& channel);

}  // namespace korvel::http_bridge
