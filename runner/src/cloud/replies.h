// The records read from the bodies of successful cloud replies (status
// 200-299): session open, long poll, machine control session open, enrollment
// and runner creation, and token refresh.
//
// Reading is strict and works on the body text itself: a member named twice,
// a byte-order mark, anything but white space after the record, nesting deeper
// than 127 levels, or a body larger than kMaxReplyBodyBytes fails the whole
// reply. Members a record does not define are skipped (they must still be
// well-formed JSON). Each record is also accepted as an array of its member
// values in declaration order; trailing members that are optional or
// defaulted may be left off.
//
// Presence: required (absent or null fails), optional (absent or null is
// none), defaulted (absent takes the default, null fails). A required or
// defaulted JSON value member reads null as the JSON null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json/decoder.h"
#include "util/result.h"
#include "util/time.h"
#include "util/uuid.h"

namespace korvel::cloud {

// The largest reply body read_json_reply accepts, so a broken or hostile peer
// cannot make the runner hold an unbounded body.
inline constexpr std::size_t kMaxReplyBodyBytes = 16 * 1024 * 1024;

// The text of every read_json_reply failure; the JSON reader's reason is its
// cause.
inline constexpr std::string_view kReplyDecodeError = "error decoding response body";

// `welcome` of OpenSessionResponse; every member optional.
struct WelcomePayload {
  std::optional<util::Timestamp> server_time;
  std::optional<std::uint64_t> long_poll_interval_secs;
  std::optional<std::uint32_t> protocol_version;
  std::optional<std::string> latest_runner_version;
  std::optional<std::string> min_runner_version;
  bool operator==(const WelcomePayload&) const = default;
};

// The reply to opening a runner's cloud session.
struct OpenSessionResponse {
  util::Uuid session_id;                     // required
  WelcomePayload welcome;                    // required (an object)
  std::optional<nlohmann::json> resume_ack;  // optional: a ServerMsg value
  std::optional<nlohmann::json> redeliver;   // optional: a ServerMsg value
  bool operator==(const OpenSessionResponse&) const = default;
};

// One frame of a long poll.
struct PollMessage {
  std::string stream_id;  // required
  std::string mid;        // defaulted: empty
  std::string type;       // defaulted: empty
  nlohmann::json body;    // required (null allowed): a ServerMsg or MachineMsg value
  bool operator==(const PollMessage&) const = default;
};

// The reply to one long poll.
struct PollResponse {
  std::vector<PollMessage> messages;  // required
  std::optional<util::Timestamp> server_time;
  std::optional<std::uint64_t> long_poll_interval_secs;
  bool operator==(const PollResponse&) const = default;
};

// The reply to opening the machine control session.
struct MachineOpenResponse {
  util::Uuid session_id;   // required
  nlohmann::json welcome;  // defaulted: null; kept as received
  bool operator==(const MachineOpenResponse&) const = default;
};

// The reply to enrolling with a one-time token and to creating a runner.
struct EnrollResponse {
  util::Uuid runner_id;
  std::string runner_name;
  std::string refresh_token;
  std::string access_token;
  std::string access_token_expires_at;  // RFC 3339 text, parsed where used
  std::uint64_t refresh_token_generation = 0;
  std::string workspace_slug;
  std::string pod_slug;            // defaulted: empty
  std::string project_identifier;  // defaulted: empty
  std::uint64_t long_poll_interval_secs = 0;
  std::uint32_t protocol_version = 0;
  std::optional<std::string> machine_token;
  bool machine_token_minted = false;  // defaulted: false
  bool operator==(const EnrollResponse&) const = default;
};

// The reply to refreshing a runner's access token; every member required.
struct RefreshResponse {
  std::string refresh_token;
  std::string access_token;
  std::string access_token_expires_at;  // RFC 3339 text
  std::uint64_t refresh_token_generation = 0;
  bool operator==(const RefreshResponse&) const = default;
};

// The records' decoders (usable inside other decoders).
Status decode_json(json::Decoder& d, WelcomePayload& out);
Status decode_json(json::Decoder& d, OpenSessionResponse& out);
Status decode_json(json::Decoder& d, PollMessage& out);
Status decode_json(json::Decoder& d, PollResponse& out);
Status decode_json(json::Decoder& d, MachineOpenResponse& out);
Status decode_json(json::Decoder& d, EnrollResponse& out);
Status decode_json(json::Decoder& d, RefreshResponse& out);

// Reads a whole reply body into a record (defined for OpenSessionResponse,
// PollResponse, MachineOpenResponse, EnrollResponse and RefreshResponse). On
// failure the error's message is kReplyDecodeError and its cause the reason.
template <typename T>
Result<T> decode_json_reply(std::string_view body);

}  // namespace korvel::cloud
