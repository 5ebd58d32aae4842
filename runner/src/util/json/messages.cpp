/*
 * Builds the wording of decode errors. The type and value errors pass what was found through
 * describe and append the expected text given by the caller, while the unknown-name errors list
 * the accepted names through one_of. FoundStyle travels down unchanged and affects just how a
 * float and a unit are written. The functions keep no state, so they can be called in any order.
 */
#include "util/json/messages.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "util/json/float_text.h"
#include "util/text.h"

namespace korvel::json {

// The styles part ways for very large and very small numbers: 1e-7 is "1e-7" under kNull and
// "0.0000001" otherwise.
std::string format_float_found(double v, FoundStyle style) {
  return style == FoundStyle::kNull ? shortest_float_text(v) : plain_float_text(v);
}

std::string describe(const Unexpected& found, FoundStyle style) {
  using K = Unexpected::Kind;
  switch (found.kind) {
    case K::kBool:
      return fmt::format("boolean `{}`", found.b);
    case K::kUnsigned:
      return fmt::format("integer `{}`", found.u);
    case K::kSigned:
      return fmt::format("integer `{}`", found.i);
    case K::kFloat:
      return fmt::format("floating point `{}`", format_float_found(found.f, style));
    case K::kStr:
      return "string " + util::quoted(found.s);
    case K::kUnit:
      return style == FoundStyle::kNull ? "null" : "unit value";
    case K::kSeq:
      return "sequence";
    case K::kMap:
      return "map";
    case K::kUnitVariant:
      return "unit variant";
    case K::kNewtypeVariant:
      return "newtype variant";
    case K::kStructVariant:
      return "struct variant";
    case K::kOther:
      // The text is used as it is, without quotes or a leading kind word, so it must already read
      // well after "invalid type: ".
      return std::string(found.s);
  }
  // Reached just when kind holds none of the listed values. The switch has no default, so
  // compilers can warn when a new kind is left out.
  return {};
}

// Two names are joined with "or"; from three on the form is "one of `a`, `b`, `c`". An empty list
// gives an empty string, so callers deal with that case first.
std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0:
      return {};
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
      }
      return out;
    }
  }
}

Error invalid_type(const Unexpected& found, std::string_view expected, FoundStyle style) {
  return Error(fmt::format("invalid type: {}, expected {}", describe(found, style), expected));
}

Error invalid_value(const Unexpected& found, std::string_view expected, FoundStyle style) {
  return Error(fmt::format("invalid value: {}, expected {}", describe(found, style), expected));
}

Error invalid_length(std::size_t n, std::string_view expected) {
  return Error(fmt::format("invalid length {}, expected {}", n, expected));
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  // With no variants one_of returns nothing and the message would break off after "expected",
  // hence a separate sentence.
  if (variants.empty())
    return Error(fmt::format("unknown variant `{}`, there are no variants", name));
  return Error(fmt::format("unknown variant `{}`, expected {}", name, one_of(variants)));
}

Error unknown_field(std::string_view name, std::span<const std::string_view> fields) {
  if (fields.empty()) return Error(fmt::format("unknown field `{}`, there are no fields", name));
  return Error(fmt::format("unknown field `{}`, expected {}", name, one_of(fields)));
}

Error missing_field(std::string_view name) {
  return Error(fmt::format("missing field `{}`", name));
}

Error duplicate_field(std::string_view name) {
  return Error(fmt::format("duplicate field `{}`", name));
}

std::string elements_in_sequence(std::size_t n) {
  // Only 1 takes the singular; 0 gives "0 elements in sequence".
  return n == 1 ? "1 element in sequence" : fmt::format("{} elements in sequence", n);
}

std::string record_with_elements(std::string_view record, std::size_t n) {
  return n == 1 ? fmt::format("{} with 1 element", record)
                : fmt::format("{} with {} elements", record, n);
}

}  // namespace korvel::json
