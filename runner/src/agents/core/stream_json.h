// What the three stream-JSON agents (Claude Code, Cursor Agent, Muse Code)
// share: parsing one output line, reading typed members out of a frame
// object, the per-turn record and the small texts every mapping builds.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/uuid.h"

namespace korvel::agent {

// The turn record of a stream-JSON kind (each kind derives its own).
struct StreamJsonTurn {
  std::string session_id;
  std::optional<std::string> model;
  util::Uuid run_id;
  std::uint64_t frames_mapped = 0;  // saturating
  bool finished = false;

  // False when the turn has finished (the frame yields nothing); otherwise
  // counts the frame and answers true.
  bool admit_frame();
};

// A kind's turn record (`Turn` derives from StreamJsonTurn), started under
// `session_id` with `model`, for the run `run_id`.
template <typename Turn>
Turn started_turn(std::string session_id, std::optional<std::string> model,
                  const util::Uuid& run_id) {
  Turn t;
  t.session_id = std::move(session_id);
  t.model = std::move(model);
  t.run_id = run_id;
  return t;
}

namespace stream_json {

// One whole JSON value (anything but white space after it fails; at most 128
// levels of nesting; of a repeated member the last one counts).
Result<nlohmann::json> parse_line(std::string_view trimmed);

// The `type` text of a frame object; nothing for any other value.
std::optional<std::string_view> frame_type(const nlohmann::json& value);

// Member readers for record decoding. `obj` is an object. A missing required
// member fails with "missing field `x`"; an optional member may be absent or
// null; any other JSON type fails with "invalid type: …, expected …".
Status required_text(const nlohmann::json& obj, std::string_view name, std::string& out);
Status required_value(const nlohmann::json& obj, std::string_view name, nlohmann::json& out);
Status optional_text(const nlohmann::json& obj, std::string_view name,
                     std::optional<std::string>& out);
Status optional_bool(const nlohmann::json& obj, std::string_view name, std::optional<bool>& out);
// Any JSON number, held as a double.
Status optional_number(const nlohmann::json& obj, std::string_view name,
                       std::optional<double>& out);
// A non-negative integer written without fraction or exponent.
Status optional_u64(const nlohmann::json& obj, std::string_view name,
                    std::optional<std::uint64_t>& out);
// Absent and null both give nothing.
std::optional<nlohmann::json> optional_value(const nlohmann::json& obj, std::string_view name);

// Every member of `obj` but the `listed` ones.
nlohmann::json other_members(const nlohmann::json& obj,
                             std::initializer_list<std::string_view> listed);

// A result subtype that marks a failed turn: it starts with "error".
bool is_error_subtype(std::string_view subtype);

// "<prefix><run id, lower-case hyphenated>", e.g. "claude-4f0c…".
std::string made_up_session_id(std::string_view prefix, const util::Uuid& run_id);

// The "model" member of an init frame's other members, when it is a
// non-empty text.
std::optional<std::string> init_model(const nlohmann::json& extra);

// The current UTC time as RFC 3339 with "+00:00" and 0/3/6/9 fraction digits.
std::string ended_at_now();

}  // namespace stream_json
}  // namespace korvel::agent
