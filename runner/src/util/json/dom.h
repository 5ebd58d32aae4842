// The bridge between the strict reader/writer and nlohmann::json, the generic
// JSON value ("any JSON": patches, payloads, configuration documents).
//
// nlohmann::json keeps object members sorted by key in byte order, one per
// name (a later member replaces an earlier one), and numbers in the reader's
// three kinds (unsigned, signed, double).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/json/decoder.h"
#include "util/json/writer.h"

namespace korvel::json {

// The member `name` of `obj` when `obj` is an object holding it, else null.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view name);
// That member's text when it is a string.
std::optional<std::string> text_member(const nlohmann::json& obj, std::string_view name);

// Any JSON value, null included (nesting within the budget).
Status decode_json(Decoder& d, nlohmann::json& out);

// Parses one whole text strictly into a tree (faults as the reader words them).
Result<nlohmann::json> parse_tree(std::string_view text, DecodeOptions options = {});

// The compact text of a tree (members in key order), as decode_tree reads it.
std::string tree_text(const nlohmann::json& value);

// Decodes an already parsed value (Source::kTree: members in key order, faults
// without positions).
template <typename T>
Result<T> decode_tree(const nlohmann::json& value, DecodeOptions options = {}) {
  std::string text = tree_text(value);
  Decoder d(text, options, Source::kTree);
  T out{};
  TRY(decode_json(d, out));
  return out;
}

// Writes a tree through the writer: keys in byte order, raw UTF-8 (invalid
// sequences as U+FFFD), numbers as the writer writes them.
void write_json(Writer& w, const nlohmann::json& value);

// The text of a tree in either style.
std::string dump(const nlohmann::json& value, Style style = Style::kCompact);

}  // namespace korvel::json
