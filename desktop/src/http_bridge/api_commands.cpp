/*
 * Turns a call from the front end into a checked API exchange and packs the answer either as one
 * binary frame or as a run of JSON frames. The single-answer path unpacks the request frame, reads
 * the whole response body and then writes length, head and body together. The streaming path sends
 * a head frame, data frames as chunks complete their characters, and an end frame. Both commands
 * register the request's id before anything is awaited and then race the work against that entry's
 * cancel notifier, so the first of the two to finish decides the result.
 */
#include "desktop/src/http_bridge/api_commands.h"

#include <map>

#include "platform/http/reason_phrase.h"
#include "util/async/select.h"
#include "util/json/decoder.h"
#include "util/json/writer.h"

namespace korvel::http_bridge {

namespace {

bool is_visible_header_value(std::string_view s) {
  for (unsigned char c : s) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// Needs at least four bytes, which the caller checks. The unsigned casts stop a byte such as 0xFF
// from being sign-extended over the others; 00 00 01 02 gives 258.
std::uint32_t read_be32(std::string_view b) {
  return (std::uint32_t(static_cast<unsigned char>(b[0])) << 24) |
         (std::uint32_t(static_cast<unsigned char>(b[1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(b[2])) << 8) |
         std::uint32_t(static_cast<unsigned char>(b[3]));
}

void append_be32(std::string& out, std::uint32_t n) {
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
}

Error frame_error() { return Error("invalid API request frame"); }

// Length of the sequence a lead byte opens, 0 for a byte that opens none.
std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could open nothing but overlong forms.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The allowed range of the byte after `lead` (RFC 3629: no overlongs, no
// surrogates, nothing above U+10FFFF).
bool valid_second_byte(unsigned char lead, unsigned char b) {
  switch (lead) {
    case 0xE0:
      return b >= 0xA0 && b <= 0xBF;
    case 0xED:
      return b >= 0x80 && b <= 0x9F;
    case 0xF0:
      return b >= 0x90 && b <= 0xBF;
    case 0xF4:
      return b >= 0x80 && b <= 0x8F;
    default:
      return b >= 0x80 && b <= 0xBF;
  }
}

// Splices the type in by dropping the head's opening brace, so it relies on response_head_json
// returning a non-empty object that starts with "{".
std::string frame_json_head(const http::ResponseHead& head) {
  std::string body = response_head_json(head);
  return "{\"type\":\"head\"," + body.substr(1);
}

std::string frame_json_data(std::string_view text) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.member("type", std::string_view("data"));
  w.member("text", text);
  w.end_object();
  return out;
}

Error stream_closed() { return Error("stream closed"); }

boost::asio::awaitable<Result<std::string>> exchange_whole(CallingWebView& view, DesktopHttp& http,
                                                           const AppUiOrigin& app,
                                                           const RequestFrame& frame,
                                                           std::optional<Deadline> deadline) {
  auto sent = co_await send_api_request(view, http, app, frame.request, frame.body, deadline);
  if (!sent) co_return Err(std::move(sent).error());
  std::string head = response_head_json(sent->exchange.head());
  auto body = co_await sent->exchange.read_all();
  if (!body) {
    co_return Err(
        Error(body.failure().is_timeout() ? "API request timed out" : "cannot read API response"));
  }
  std::string out;
  // The length prefix counts the head alone; the body has no length of its own and runs to the end
  // of the frame.
  out.reserve(4 + head.size() + body->size());
  append_be32(out, static_cast<std::uint32_t>(head.size()));
  out += head;
  out += *body;
  co_return out;
}

boost::asio::awaitable<Status> stream_frames(CallingWebView& view, DesktopHttp& http,
                                             const AppUiOrigin& app, const ApiRequest& request,
                                             FrameChannel& channel) {
  // Neither body nor deadline is passed on, so hasBody and timeoutMs in the request have no effect
  // on a stream.
  auto sent = co_await send_api_request(view, http, app, request, std::nullopt, std::nullopt);
  if (!sent) co_return Err(std::move(sent).error());
  if (!channel.send(frame_json_head(sent->exchange.head()))) co_return Err(stream_closed());
  Utf8Carry carry;
  while (true) {
    auto chunk = co_await sent->exchange.next();
    if (!chunk) co_return Err(Error("API stream failed"));
    // A chunk that succeeded but is empty as an optional marks the end of the body.
    if (!*chunk) break;
    // Checked before the chunk is decoded, so data that arrives after a session reset is not
    // handed to the page.
    auto same = co_await http.check_session_generation(sent->generation);
    if (!same) co_return same;
    std::string text;
    switch (carry.push(**chunk, text)) {
      case Utf8Carry::Outcome::kInvalid:
        co_return Err(Error("API stream is not UTF-8"));
      // The chunk completed no character; its bytes wait in the carry for the next one.
      case Utf8Carry::Outcome::kNothing:
        break;
      case Utf8Carry::Outcome::kText:
        if (!channel.send(frame_json_data(text))) co_return Err(stream_closed());
        break;
    }
  }
  if (!channel.send("{\"type\":\"end\"}")) co_return Err(stream_closed());
  co_return Status{};
}

}  // namespace

std::string response_head_json(const http::ResponseHead& head) {
  // Names in order of first appearance, each name's values together.
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  for (const auto& h : head.headers) {
    // send_api_request has already put these cookies into the web view's store. The exact
    // comparison counts on lower-case names.
    if (h.name == "set-cookie") continue;
    auto [it, fresh] = values.try_emplace(h.name);
    // The name is noted before its value is judged. If all its values are dropped, its list stays
    // empty and the name does not appear in the output.
    if (fresh) order.push_back(h.name);
    if (is_visible_header_value(h.value)) it->second.push_back(h.value);
  }
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.member("status", static_cast<std::uint64_t>(head.status));
  w.member("statusText", http::reason_phrase(head.status));
  w.key("headers");
  w.begin_array();
  for (const auto& name : order) {
    for (const auto& value : values[name]) {
      w.begin_array();
      w.string(name);
      w.string(value);
      w.end_array();
    }
  }
  w.end_array();
  w.end_object();
  return out;
}

Result<RequestFrame> decode_request_frame(const InvokePayload& payload) {
  std::string bytes;
  if (payload.binary) {
    bytes = payload.data;
  } else {
    // Decoding to 8-bit values is what refuses entries such as 256, -1 or 2.5.
    auto list = json::decode<std::vector<std::uint8_t>>(payload.data);
    if (!list) return Err(frame_error());
    bytes.assign(list->begin(), list->end());
  }
  // Guards both read_be32 and the subtraction below, which would wrap around on a shorter payload.
  if (bytes.size() < 4) return Err(frame_error());
  std::uint64_t n = read_be32(bytes);
  if (bytes.size() - 4 < n) return Err(frame_error());
  auto request = json::decode<ApiRequest>(std::string_view(bytes).substr(4, n));
  if (!request) return Err(frame_error());
  RequestFrame frame{std::move(request).value(), std::nullopt};
  // With hasBody and nothing after the JSON, 4 + n equals the size and substr gives an empty body
  // that is still present. Without hasBody the remaining bytes are ignored.
  if (frame.request.has_body) frame.body = bytes.substr(4 + n);
  return frame;
}

Utf8Carry::Outcome Utf8Carry::push(std::string_view chunk, std::string& text) {
  // The buffer starts with at most three bytes of an unfinished character, so the scan begins on a
  // lead byte. After "ab\xe2" the text is "ab" and 0xE2 stays; a following "\x82\xac" completes
  // the character.
  buffer_.append(chunk);
  std::size_t i = 0;
  const std::size_t n = buffer_.size();
  while (i < n) {
    auto lead = static_cast<unsigned char>(buffer_[i]);
    std::size_t len = utf8_sequence_length(lead);
    if (len == 0) return Outcome::kInvalid;
    if (len == 1) {
      ++i;
      continue;
    }
    std::size_t have = std::min(len, n - i);
    // The bytes at hand are checked even when the character is incomplete, so a bad sequence fails
    // now and not one chunk later.
    for (std::size_t k = 1; k < have; ++k) {
      auto b = static_cast<unsigned char>(buffer_[i + k]);
      bool ok = k == 1 ? valid_second_byte(lead, b) : (b >= 0x80 && b <= 0xBF);
      if (!ok) return Outcome::kInvalid;
    }
    if (have < len) break;  // an incomplete character at the end
    i += len;
  }
  if (i == 0) return Outcome::kNothing;
  text = buffer_.substr(0, i);
  buffer_.erase(0, i);
  return Outcome::kText;
}

boost::asio::awaitable<Result<std::string>> desktop_api_request(CallingWebView& view,
                                                                DesktopHttp& http,
                                                                const AppUiOrigin& app,
                                                                InvokePayload payload) {
  auto frame = decode_request_frame(payload);
  if (!frame) co_return Err(std::move(frame).error());
  InflightGuard guard = http.register_inflight_request(frame->request.id);
  std::optional<Deadline> deadline;
  if (frame->request.timeout_ms && *frame->request.timeout_ms > 0) {
    // No upper bound is asked for; about 95 years keeps the instant inside
    // the clock's range.
    constexpr std::uint64_t kLongestMs = 3'000'000'000'000;
    // The limit is applied before the signed cast; the largest 64-bit value would otherwise become
    // -1 and the deadline would already have passed. The instant is fixed once, so all redirect
    // rounds share it.
    deadline = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(static_cast<std::int64_t>(
                   std::min<std::uint64_t>(*frame->request.timeout_ms, kLongestMs)));
  }
  // The coroutine does not start until it is awaited, and it refers to the frame held here, which
  // therefore has to live until the race is over.
  auto exchange = exchange_whole(view, http, app, *frame, deadline);
  auto won = co_await async::select_fair(async::fired(guard.cancel_notifier()),
                                         async::task(std::move(exchange)));
  if (won.index() == 0) co_return Err(Error("API request canceled"));
  co_return std::get<1>(std::move(won));
}

boost::asio::awaitable<Status> desktop_api_stream(CallingWebView& view, DesktopHttp& http,
                                                  const AppUiOrigin& app, ApiRequest request,
                                                  FrameChannel& channel) {
  InflightGuard guard = http.register_inflight_request(request.id);
  auto stream = stream_frames(view, http, app, request, channel);
  auto won = co_await async::select_fair(async::fired(guard.cancel_notifier()),
                                         async::task(std::move(stream)));
  // A canceled stream gets no end frame; what was already sent stays with the page.
  if (won.index() == 0) co_return Err(Error("API request canceled"));
  co_return std::get<1>(std::move(won));
}

}  // namespace korvel::http_bridge
