/*
 * Makes reader errors printable as one line and decodes members that must be a JSON object or
 * null.
 */
#include "cloud/protocol_decode.h"

#include <fmt/format.h>

namespace korvel::cloud::detail {

namespace {

std::string escape_controls(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (b < 0x20 || b == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", b);
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace

Error single_line(Error e) {
  const std::vector<std::string>& chain = e.chain();
  if (chain.empty()) return e;
  Error out(escape_controls(chain.back()));
  // Rebuilds from the innermost cause outwards: with three entries, entry 2 starts the error, then
  // entries 1 and 0 wrap it, so the order is kept.
  for (std::size_t i = chain.size() - 1; i-- > 0;)
    out = std::move(out).context(escape_controls(chain[i]));
  return out;
}

Status decode_optional_object(json::Decoder& d, std::optional<nlohmann::json>& out) {
  bool present = false;
  nlohmann::json value;
  TRY(d.option(present, [&value](json::Decoder& inner) -> Status {
    // Checked before decoding, because decode_json into a JSON value would also take arrays and
    // scalars.
    if (inner.reader().peek_kind() != json::Peek::kObject) {
      return Err(inner.invalid_type_here("a map"));
    }
    return json::decode_json(inner, value);
  }));
  if (present) {
    out = std::move(value);
  } else {
    out.reset();
  }
  return {};
}

}  // namespace korvel::cloud::detail
