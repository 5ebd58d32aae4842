// The decoding messages that name what was found and what was expected:
// "invalid type: {found}, expected {exp}", "missing field `x`", … Errors made
// here carry no position; the decoder gives them one (see decoder.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace korvel::json {

// How a found null and a found floating-point number are written.
//   kNull:      null is "null"; a float in the shortest round-trip form,
//               switching to exponent form outside 1e-5..1e16 ("1e300",
//               "1.5e-7", "5.0").
//   kUnitValue: null is "unit value"; a float in plain decimal notation with
//               the fewest digits that read back, ".0" added when there is no
//               decimal point ("5.0", "18446744073709552000.0", "0.0000001").
// The IPC request decoder uses kUnitValue; everything else kNull.
enum class FoundStyle { kNull, kUnitValue };

// What a decoder found where it expected something else.
struct Unexpected {
  enum class Kind {
    kBool,
    kUnsigned,
    kSigned,
    kFloat,
    kStr,
    kUnit,  // null
    kSeq,
    kMap,
    kUnitVariant,
    kNewtypeVariant,
    kStructVariant,
    kOther,
  };
  Kind kind = Kind::kUnit;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string_view s;  // kStr: the string; kOther: the whole text

  static Unexpected of(Kind k) {
    Unexpected u;
    u.kind = k;
    return u;
  }
  static Unexpected boolean(bool v) {
    Unexpected u = of(Kind::kBool);
    u.b = v;
    return u;
  }
  static Unexpected unsigned_int(std::uint64_t v) {
    Unexpected u = of(Kind::kUnsigned);
    u.u = v;
    return u;
  }
  static Unexpected signed_int(std::int64_t v) {
    Unexpected u = of(Kind::kSigned);
    u.i = v;
    return u;
  }
  static Unexpected floating(double v) {
    Unexpected u = of(Kind::kFloat);
    u.f = v;
    return u;
  }
  static Unexpected str(std::string_view v) {
    Unexpected u = of(Kind::kStr);
    u.s = v;
    return u;
  }
  static Unexpected unit() { return of(Kind::kUnit); }
  static Unexpected seq() { return of(Kind::kSeq); }
  static Unexpected map() { return of(Kind::kMap); }
  static Unexpected unit_variant() { return of(Kind::kUnitVariant); }
  static Unexpected other(std::string_view text) {
    Unexpected u = of(Kind::kOther);
    u.s = text;
    return u;
  }
};

// "boolean `true`", "integer `5`", "floating point `5.0`", "string \"x\"",
// "null" / "unit value", "sequence", "map", "unit variant", …
std::string describe(const Unexpected& found, FoundStyle style);

// Shortest round-trip digits of a finite double in the two styles above.
std::string format_float_found(double v, FoundStyle style);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

Error invalid_type(const Unexpected& found, std::string_view expected, FoundStyle style);
Error invalid_value(const Unexpected& found, std::string_view expected, FoundStyle style);
// "invalid length {n}, expected {expected}"
Error invalid_length(std::size_t n, std::string_view expected);
// "unknown variant `x`, expected one of …" ("…, there are no variants" for none)
Error unknown_variant(std::string_view name, std::span<const std::string_view> variants);
// "unknown field `x`, expected one of …" ("…, there are no fields" for none)
Error unknown_field(std::string_view name, std::span<const std::string_view> fields);
Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);

// "{n} elements in sequence" / "1 element in sequence".
std::string elements_in_sequence(std::size_t n);
// "{record} with {n} elements" / "{record} with 1 element".
std::string record_with_elements(std::string_view record, std::size_t n);

}  // namespace korvel::json
