#include "cli/value_parse.h"

#include <fmt/format.h>

#include <limits>

#include "util/path_text.h"
#include "util/text.h"
#include "util/uuid.h"

namespace korvel::cli {

namespace {

constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";

Error invalid_value(const ArgSpec& descr, std::string_view raw, std::string_view reason) {
  return Error::format("invalid value '{}' for '{}': {}", util::decode_utf8_lossy(raw),
                       arg_display(descr), reason);
}

Result<std::int64_t> parse_i64_text(std::string_view text) {
  if (text.empty()) return Err(std::string(kEmpty));
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
    if (digits.empty()) return Err(std::string(kInvalidDigit));
  }
  // Accumulate towards the sign so the most negative value fits.
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Err(std::string(kInvalidDigit));
    int d = c - '0';
    if (negative) {
      if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) {
        return Err(std::string(kTooSmall));
      }
      value = value * 10 - d;
    } else {
      if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) {
        return Err(std::string(kTooLarge));
      }
      value = value * 10 + d;
    }
  }
  return value;
}

std::string possible_value_list(const ArgSpec& descr) {
  std::string out;
  for (const PossibleValue& pv : descr.possible_values) {
    if (!out.empty()) out += ", ";
    out.append(pv.name);
  }
  return out;
}

}  // namespace

std::string arg_display(const ArgSpec& descr) {
  if (descr.is_positional()) {
    std::string out = fmt::format("<{}>", descr.value_name);
    if (descr.multiple) out += "...";
    return out;
  }
  std::string out = descr.long_name.empty() ? fmt::format("-{}", descr.short_name)
                                           : fmt::format("--{}", descr.long_name);
  if (descr.takes_value()) out += fmt::format(" <{}>", descr.value_name);
  return out;
}

Result<std::uint64_t> parse_u64_text(std::string_view text) {
  if (text.empty()) return Err(std::string(kEmpty));
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return Err(std::string(kInvalidDigit));
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Err(std::string(kInvalidDigit));
    auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      return Err(std::string(kTooLarge));
    }
    value = value * 10 + d;
  }
  return value;
}

Result<std::uint32_t> parse_u32_text(std::string_view text) {
  TRY_ASSIGN(std::int64_t value, parse_i64_text(text));
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
    return Err(
        fmt::format("{} is not in 0..={}", value, std::numeric_limits<std::uint32_t>::max()));
  }
  return static_cast<std::uint32_t>(value);
}

Result<Value> parse_value(const ArgSpec& descr, std::string_view raw) {
  switch (descr.kind) {
    case ValueKind::Flag:
      return Value(true);
    case ValueKind::Path:
      if (raw.empty()) {
        return Error::format("a value is required for '{}' but none was supplied",
                             arg_display(descr));
      }
      return Value(util::path_from_utf8(raw));
    case ValueKind::Text:
      if (!util::is_valid_utf8(raw)) {
        return Error("invalid UTF-8 was detected in one or more arguments");
      }
      return Value(std::string(raw));
    case ValueKind::U32: {
      auto v = parse_u32_text(raw);
      if (!v) return invalid_value(descr, raw, v.error().message());
      return Value(*v);
    }
    case ValueKind::U64: {
      auto v = parse_u64_text(raw);
      if (!v) return invalid_value(descr, raw, v.error().message());
      return Value(*v);
    }
    case ValueKind::Uuid: {
      auto v = util::Uuid::parse(raw);
      if (!v) return invalid_value(descr, raw, v.error().message());
      return Value(*v);
    }
    case ValueKind::Enum:
      for (std::size_t i = 0; i < descr.possible_values.size(); ++i) {
        if (descr.possible_values[i].name == raw) return Value(EnumValue{i});
      }
      return Error::format("invalid value '{}' for '{}'\n  [possible values: {}]",
                           util::decode_utf8_lossy(raw), arg_display(descr),
                           possible_value_list(descr));
  }
  return Error("unknown value kind");
}

}  // namespace korvel::cli
