// Shared pieces of the cloud message decoders (internal to the cloud library).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/json/decoder.h"
#include "util/json/dom.h"
#include "util/result.h"

namespace korvel::cloud::detail {

// Readers quote what they found (a tag, a UUID text) in their errors. Those
// texts come from the peer, and the errors end up in log lines, so every
// control character in them is written as an escape (\n, \t, \u{1b}, …): an
// error stays one line of text.
Error single_line(Error e);

// Decodes `value` as an already parsed JSON value (members in key order, no
// positions) with `decode`.
template <typename T, typename F>
Result<T> decode_parsed(const nlohmann::json& value, F decode) {
  std::string text = json::tree_text(value);
  json::Decoder d(text, {}, json::Source::kTree);
  T out{};
  Status st = decode(d, out);
  if (!st.ok()) return Err(single_line(std::move(st).error()));
  return out;
}

// Reads one variant's fields from the body of an internally tagged message
// into a fresh M, then stores it in `out`.
template <typename M, typename Msg, typename Declare>
Status read_variant(json::Decoder& body, std::string_view expecting, Msg& out, Declare declare) {
  M m{};
  TRY(body.record(expecting, [&](json::Fields& f) { declare(f, m); }));
  out.value = std::move(m);
  return {};
}

// A JSON object kept as received: other values expect "a map"; null is none.
Status decode_optional_object(json::Decoder& d, std::optional<nlohmann::json>& out);

}  // namespace korvel::cloud::detail
