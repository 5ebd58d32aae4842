/*
 * Decodes JSON values by looking at the next byte, choosing the matching read on the shared
 * reader, and turning a mismatch into an invalid-type fault. Arrays and objects are walked here,
 * while callbacks decode their elements and may call back into the same decoder. Strings and keys
 * go through one scratch buffer, so a text needed beyond the next read must be copied. Faults get
 * a position only when the source is the text itself, and the reader must stand at the right byte
 * before place() is called.
 */
#include "util/json/decoder.h"

#include <utility>

namespace korvel::json {

namespace {

// Buffered and tree sources were checked when they were captured or dumped;
// they carry no nesting limit of their own.
constexpr int kUnlimitedDepth = std::numeric_limits<int>::max() / 2;

// The first byte of a JSON number.
bool starts_number(char c) { return c == '-' || (c >= '0' && c <= '9'); }

}  // namespace

// ----------------------------------------------------------------- Decoder

Decoder::Decoder(std::string_view text, DecodeOptions options, Source source)
    : reader_(text, source == Source::kText ? options.depth_budget : kUnlimitedDepth),
      options_(options),
      source_(source) {
  // Set for buffered sources too: buffered() hands on options_, so a held-back value reads its
  // surrogates as the text would.
  reader_.replace_lone_surrogates(options.replace_lone_surrogates);
}

Error Decoder::type_error(const Unexpected& found, std::string_view expected) const {
  return invalid_type(found, expected, options_.found);
}

Error Decoder::value_error(const Unexpected& found, std::string_view expected) const {
  return invalid_value(found, expected, options_.found);
}

Error Decoder::place(Error e) const {
  if (source_ != Source::kText) return e;
  return reader_.place(std::move(e));
}

bool Decoder::is_placed(const Error& e) const {
  return source_ == Source::kText && reader_.is_positioned(e);
}

// A fault that already has a position keeps it, so the innermost place wins as errors pass outward
// through nested arrays. Settling comes before placing because the position is taken from where
// the reader then stands.
Error Decoder::place_in_array(Error e) {
  if (source_ != Source::kText || reader_.is_positioned(e)) return e;
  reader_.settle_array();
  return reader_.place(std::move(e));
}

Error Decoder::place_in_object(Error e) {
  if (source_ != Source::kText || reader_.is_positioned(e)) return e;
  reader_.settle_object();
  return reader_.place(std::move(e));
}

// Scalars are read whole before the fault is placed, so the position is their last byte. For "["
// and "{" nothing is consumed. A malformed scalar, such as a cut-off "tru", returns the reader's
// own syntax error instead of a type fault.
Error Decoder::invalid_type_here(std::string_view expected) {
  auto c = reader_.peek();
  if (!c) return reader_.peek_error(msg::kExpectedValue);
  Error found;
  switch (*c) {
    case 'n': {
      Status s = reader_.read_literal("null");
      if (!s.ok()) return std::move(s).error();
      found = type_error(Unexpected::unit(), expected);
      break;
    }
    case 't':
    case 'f': {
      bool v = *c == 't';
      Status s = reader_.read_literal(v ? "true" : "false");
      if (!s.ok()) return std::move(s).error();
      found = type_error(Unexpected::boolean(v), expected);
      break;
    }
    case '"': {
      auto s = reader_.read_string(scratch_);
      if (!s.ok()) return std::move(s).error();
      found = type_error(Unexpected::str(*s), expected);
      break;
    }
    case '[':
      found = type_error(Unexpected::seq(), expected);
      break;
    case '{':
      found = type_error(Unexpected::map(), expected);
      break;
    default: {
      if (!starts_number(*c)) return reader_.peek_error(msg::kExpectedValue);
      auto n = reader_.read_number();
      if (!n.ok()) return std::move(n).error();
      switch (n->kind) {
        case Number::Kind::kUnsigned:
          found = type_error(Unexpected::unsigned_int(n->u), expected);
          break;
        case Number::Kind::kSigned:
          found = type_error(Unexpected::signed_int(n->i), expected);
          break;
        case Number::Kind::kFloat:
          found = type_error(Unexpected::floating(n->f), expected);
          break;
      }
    }
  }
  return place(std::move(found));
}

Status Decoder::null(std::string_view expected) {
  auto c = reader_.peek();
  if (!c) return reader_.peek_error(msg::kEofValue);
  if (*c == 'n') return reader_.read_literal("null");
  return Err(invalid_type_here(expected));
}

Status Decoder::boolean(bool& out) {
  auto c = reader_.peek();
  if (!c) return reader_.peek_error(msg::kEofValue);
  if (*c == 't') {
    TRY(reader_.read_literal("true"));
    out = true;
    return {};
  }
  if (*c == 'f') {
    TRY(reader_.read_literal("false"));
    out = false;
    return {};
  }
  return Err(invalid_type_here("a boolean"));
}

Status Decoder::string(std::string& out) {
  auto c = reader_.peek();
  if (!c) return reader_.peek_error(msg::kEofValue);
  if (*c != '"') return Err(invalid_type_here("a string"));
  TRY_ASSIGN(std::string_view s, reader_.read_string(scratch_));
  // The view may rest on scratch_, which the next string or key overwrites, so the caller gets its
  // own copy.
  out.assign(s);
  return {};
}

Status Decoder::string_with(std::string_view expected, FnRef<Status(std::string_view)> accept) {
  auto c = reader_.peek();
  if (!c) return reader_.peek_error(msg::kEofValue);
  if (*c != '"') return Err(invalid_type_here(expected));
  TRY_ASSIGN(std::string_view s, reader_.read_string(scratch_));
  Status st = accept(s);
  // The string has been consumed by now, so a refusal by accept is placed at its end.
  if (!st.ok()) return Err(place(std::move(st).error()));
  return {};
}

Result<Number> Decoder::number(std::string_view expected) {
  auto c = reader_.peek();
  if (!c) return reader_.peek_error(msg::kEofValue);
  if (!starts_number(*c)) return invalid_type_here(expected);
  return reader_.read_number();
}

// Unsigned numbers are tested against max only and signed ones against min only. For u8, min is 0
// and max 255: an unsigned 300 is an invalid value, and so is a signed -1. The result goes to
// whichever of s and u is not null; integer() passes one of them.
Status Decoder::integer_in(std::int64_t min, std::uint64_t max, std::string_view name,
                           std::int64_t* s, std::uint64_t* u) {
  TRY_ASSIGN(Number n, number(name));
  switch (n.kind) {
    case Number::Kind::kUnsigned:
      if (n.u > max) return Err(place(value_error(Unexpected::unsigned_int(n.u), name)));
      if (s) *s = static_cast<std::int64_t>(n.u);
      if (u) *u = n.u;
      return {};
    case Number::Kind::kSigned:
      if (n.i < min) return Err(place(value_error(Unexpected::signed_int(n.i), name)));
      if (s) *s = n.i;
      if (u) *u = static_cast<std::uint64_t>(n.i);
      return {};
    case Number::Kind::kFloat:
      // A float-kind number the reader marks as integer zero still counts as 0; other floats leave
      // the switch and become a type error.
      if (n.integer_zero && min <= 0) {
        if (s) *s = 0;
        if (u) *u = 0;
        return {};
      }
      break;
  }
  return Err(place(type_error(Unexpected::floating(n.f), name)));
}

Status Decoder::floating(double& out) {
  TRY_ASSIGN(Number n, number("f64"));
  switch (n.kind) {
    case Number::Kind::kUnsigned:
      out = static_cast<double>(n.u);
      break;
    case Number::Kind::kSigned:
      out = static_cast<double>(n.i);
      break;
    case Number::Kind::kFloat:
      out = n.f;
      break;
  }
  return {};
}

Status Decoder::option(bool& present, FnRef<Status(Decoder&)> some) {
  auto c = reader_.peek();
  if (c && *c == 'n') {
    TRY(reader_.read_literal("null"));
    present = false;
    return {};
  }
  // End of input also lands here, so it is left to the callback to report the missing value.
  present = true;
  return some(*this);
}

Status Decoder::sequence(std::string_view expected, FnRef<Status(Decoder&)> element) {
  auto c = reader_.peek();
  if (!c) return reader_.peek_error(msg::kEofValue);
  if (*c != '[') return Err(invalid_type_here(expected));
  TRY(reader_.enter());
  bool first = true;
  for (;;) {
    TRY_ASSIGN(bool more, reader_.next_element(first));
    if (!more) break;
    Status st = element(*this);
    // The element callback's fault is placed against this array unless a deeper level has already
    // placed it.
    if (!st.ok()) return Err(place_in_array(std::move(st).error()));
  }
  TRY(reader_.end_array());
  reader_.leave();
  return {};
}

Status Decoder::map(std::string_view expected, FnRef<Status(Decoder&, std::string_view)> value) {
  auto c = reader_.peek();
  if (!c) return reader_.peek_error(msg::kEofValue);
  if (*c != '{') return Err(invalid_type_here(expected));
  TRY(reader_.enter());
  bool first = true;
  std::string key;
  for (;;) {
    TRY_ASSIGN(auto k, reader_.next_key(first, scratch_));
    if (!k) break;
    // The callback receives this key while it decodes the value, and reading a string there reuses
    // scratch_, so the key needs storage of its own.
    key.assign(*k);
    TRY(reader_.colon());
    Status st = value(*this, key);
    if (!st.ok()) return Err(place_in_object(std::move(st).error()));
  }
  TRY(reader_.end_object());
  reader_.leave();
  return {};
}

Status Decoder::skip() { return reader_.skip_value(); }

Result<std::string_view> Decoder::capture() { return reader_.capture_value(); }

Status Decoder::unit_payload(std::string_view expected) {
  auto c = reader_.peek();
  if (!c) return reader_.peek_error(msg::kEofValue);
  if (*c == 'n') return reader_.read_literal("null");
  if (*c == '[') {
    // Unlike null(), this steps into the bracket before failing, so place_in_array can take a
    // closing bracket that follows at once, as in "[]", and the fault is placed after it.
    TRY(reader_.enter());
    return Err(place_in_array(type_error(Unexpected::seq(), expected)));
  }
  if (*c == '{') {
    TRY(reader_.enter());
    return Err(place_in_object(type_error(Unexpected::map(), expected)));
  }
  return Err(invalid_type_here(expected));
}

Status Decoder::buffered(std::string_view text, FnRef<Status(Decoder&)> decode) const {
  // The copy has its own reader and scratch buffer, so this decoder does not move. Text left over
  // after the value is not checked here; a callback that cares must call finish().
  Decoder sub(text, options_, Source::kBuffered);
  return decode(sub);
}

Status Decoder::finish() { return reader_.finish(); }

// ---------------------------------------------------------------- built-ins

Status decode_json(Decoder& d, bool& out) { return d.boolean(out); }
Status decode_json(Decoder& d, std::string& out) { return d.string(out); }
Status decode_json(Decoder& d, double& out) { return d.floating(out); }
// Null holds no data, so there is nothing to store and success is the whole result.
Status decode_json(Decoder& d, Null&) { return d.null("unit"); }

}  // namespace korvel::json
