// Decoding records and enumerations from JSON, driven by the strict reader.
//
// A decoder for a type is a free function found by argument-dependent lookup:
//
//   struct TokenUsage { std::uint64_t input = 0, output = 0, total = 0; };
//   Status decode_json(json::Decoder& d, TokenUsage& v) {
//     return d.record("struct TokenUsage", [&](json::Fields& f) {
//       f.required("input", v.input);
//       f.required("output", v.output);
//       f.required("total", v.total);
//     });
//   }
//   Result<TokenUsage> r = json::decode<TokenUsage>(text);
//
// Built-in decoders cover bool, the integer types (refusing fractions,
// exponents, signs and values out of range), double, std::string,
// std::optional<T> (null reads as none), std::vector<T>, std::map<std::string, T>,
// RawValue (raw_value.h), Null, and, in their own headers, nlohmann::json (dom.h)
// and the UUID and timestamp types (util_types.h).
//
// Sources. The same decoder functions read three sources:
//   - kText: the text itself (json::decode). Faults carry " at line L column C".
//   - kBuffered: a copy of a value held back while the decoder could not yet
//     know its type (the payload of an adjacently tagged enum that came before
//     its tag, the body of an internally tagged enum, the value an untagged enum
//     tries its alternatives on). Keeps member order and repeated members.
//   - kTree: an already parsed value (dom.h's decode_tree): members come in key
//     order, a repeated key was collapsed.
// Buffered and tree faults carry no position. They differ from text faults in
// three places: an externally tagged enum expects "string or map" (and refuses
// a map of other than one member with "invalid value: map, expected map with a
// single key"); a struct variant given a scalar expects "struct variant"; extra
// array elements after the last positional field give "invalid length N,
// expected M elements in sequence" (buffered) or "invalid length N, expected
// fewer elements in array" (tree) instead of "trailing characters".
//
// Where faults are placed (text source). The reader places syntax faults as it
// finds them; wrong-type and wrong-value faults of a scalar are placed at its
// last byte; a fault without a place that a record (or enumeration) decoder
// returns — a missing or repeated member, a wrong length, a message made by the
// caller's own code, a fault from a buffered copy — gets the place where that
// record stands after the closing bracket is taken if it comes next. A fault
// that no record encloses keeps no place (`json::decode` adds none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/json/fn_ref.h"
#include "util/json/messages.h"
#include "util/json/reader.h"
#include "util/result.h"

namespace korvel::json {

enum class Source { kText, kBuffered, kTree };

struct DecodeOptions {
  FoundStyle found = FoundStyle::kNull;
  // Nesting budget of the text source (Reader::kDefaultDepth: 127 levels).
  int depth_budget = Reader::kDefaultDepth;
  // Values a generic tree (decode_json, parse_tree) may hold: a tree costs
  // many times its text ("[{},{},…]" about 50 bytes per 3 bytes of text).
  std::size_t max_tree_values = kDefaultMaxTreeValues;
  static constexpr std::size_t kDefaultMaxTreeValues = std::size_t{1} << 20;
  // Another program's messages: a lone surrogate escape reads as U+FFFD
  // (Reader::replace_lone_surrogates).
  bool replace_lone_surrogates = false;
};

// The JSON null as a value of its own (for payloads that must be null).
struct Null {
  bool operator==(const Null&) const = default;
};

// How a record member behaves when it is missing.
enum class Presence {
  // Missing from an object: "missing field `x`". Missing from the array form:
  // "invalid length {position}, expected {record} with {n} elements".
  kRequired,
  // Missing from an object: the target keeps its value (none for an optional).
  // Missing from the array form: the same invalid-length fault as kRequired.
  kOptional,
  // Missing from an object or from the end of the array form: the target keeps
  // its value (its default).
  kDefaulted,
};

struct RecordOptions {
  // The array form: the members' values by position, in declaration order.
  bool positional = true;
  // Refuse members of other names with "unknown field `x`, expected …"
  // (otherwise they are read over, at any depth, and dropped).
  bool deny_unknown = false;
};

class Decoder;

// The member list of a record, declared inside the callback of Decoder::record.
// The callback is run once per member name read (and once more at the end of
// the object, and once for the array form), so it must only declare members,
// in declaration order, and do nothing else. Each declaration names the member,
// its presence and its target; the value is decoded straight into the target.
// A member given twice fails with "duplicate field `x`" as soon as its name is
// read.
class Fields {
 public:
  // The general form: `decode` reads the member's value.
  void field(std::string_view name, Presence presence, FnRef<Status(Decoder&)> decode);

  template <typename T>
  void required(std::string_view name, T& out);
  // Absent or null gives none; the array form must still hold the element.
  template <typename T>
  void optional(std::string_view name, std::optional<T>& out);
  // Absent (also at the end of the array form) keeps `out`. Null is read by
  // T's decoder, so it gives none for an optional and fails for other types.
  template <typename T>
  void defaulted(std::string_view name, T& out);

 private:
  friend class Decoder;
  enum class Pass { kMatch, kFinish, kPositional, kNames };

  Fields(Decoder& d, Pass pass) : d_(d), pass_(pass) {}

  Decoder& d_;
  Pass pass_;
  std::size_t index_ = 0;  // declaration position of the next field
  std::string_view key_;   // kMatch: the member name read
  bool matched_ = false;
  void* seen_ = nullptr;  // the record's set of members read
  std::vector<std::string_view>* names_ = nullptr;
  bool first_element_ = true;  // kPositional
  bool ended_ = false;         // kPositional: the array has no more elements
  std::size_t consumed_ = 0;   // kPositional: elements decoded
  std::optional<std::size_t> short_at_;
  Status status_;
};

// One variant of an externally tagged enumeration, as Decoder::external hands
// it to its callback. The callback reads the variant's data with exactly one
// of unit(), value() or record().
class Variant {
 public:
  std::size_t index() const { return index_; }
  // Given as the bare name string (not as a one-member object).
  bool bare() const { return bare_; }

  // A variant without data: the bare name, or a one-member object whose value
  // is null ("invalid type: …, expected unit" otherwise).
  Status unit();
  // A variant holding one value; the bare name fails with "invalid type: unit
  // variant, expected newtype variant".
  Status value(FnRef<Status(Decoder&)> decode);
  template <typename T>
  Status value(T& out);
  // A variant holding members; the bare name fails with "invalid type: unit
  // variant, expected struct variant".
  Status record(std::string_view expecting, FnRef<void(Fields&)> fields,
                RecordOptions options = {});

 private:
  friend class Decoder;
  Variant(Decoder& d, std::size_t index, bool bare) : d_(d), index_(index), bare_(bare) {}
  Decoder& d_;
  std::size_t index_;
  bool bare_;
};

// An enumeration tagged by a member inside its object ({"type": "ping", …}).
struct InternalTag {
  std::string_view tag;        // member holding the variant name, e.g. "type"
  std::string_view expecting;  // e.g. "internally tagged enum ServerMsg"
  std::span<const std::string_view> variants;
};

// An enumeration given as {"<tag>": name, "<content>": payload}, or as the
// two-element array [name, payload].
struct AdjacentTag {
  std::string_view tag;        // e.g. "method" or "result"
  std::string_view content;    // e.g. "params" or "data"
  std::string_view expecting;  // e.g. "adjacently tagged enum Request"
  std::span<const std::string_view> variants;
};

class Decoder {
 public:
  explicit Decoder(std::string_view text, DecodeOptions options = {},
                   Source source = Source::kText);

  Reader& reader() { return reader_; }
  Source source() const { return source_; }
  const DecodeOptions& options() const { return options_; }

  // --- faults ---
  // An invalid-type / invalid-value fault in this decoder's found style,
  // without a place.
  Error type_error(const Unexpected& found, std::string_view expected) const;
  Error value_error(const Unexpected& found, std::string_view expected) const;
  // Places a fault at the consumed position (text source only); a fault that
  // already has its place is returned unchanged.
  Error place(Error e) const;
  bool is_placed(const Error& e) const;
  // Reads the next value far enough to say what it is (scalars whole, an array
  // or object not at all) and returns "invalid type: {found}, expected {exp}"
  // placed at the consumed position; a byte that starts no value gives
  // "expected value" at that byte.
  Error invalid_type_here(std::string_view expected);

  // --- scalars ---
  // null (expected text for other values: `expected`).
  Status null(std::string_view expected = "unit");
  Status boolean(bool& out);
  Status string(std::string& out);
  // A string handed to `accept` (valid only during the call); other values fail
  // with invalid type naming `expected`. A fault `accept` returns is placed at
  // the closing quote.
  Status string_with(std::string_view expected, FnRef<Status(std::string_view)> accept);
  // Any number (the text form decides its kind); other values: invalid type.
  Result<Number> number(std::string_view expected);
  template <typename T>
  Status integer(T& out);
  Status floating(double& out);
  // null gives `present` false; any other value is read by `some`.
  Status option(bool& present, FnRef<Status(Decoder&)> some);
  // An array, each element read by `element`; other values: invalid type.
  Status sequence(std::string_view expected, FnRef<Status(Decoder&)> element);
  // An object, each member's value read by `value` (given the member name).
  Status map(std::string_view expected, FnRef<Status(Decoder&, std::string_view)> value);
  // Reads over one value (any depth).
  Status skip();
  // The text of one value, checked as a buffered copy is (see Reader).
  Result<std::string_view> capture();
  // A payload that must be null, checked like a unit variant's payload: other
  // values give "invalid type: {found}, expected {expected}", e.g. "unit
  // variant Request::StatusGet".
  Status unit_payload(std::string_view expected);

  // --- records ---
  // An object (members in any order, decoded as declared by `fields`) or, when
  // options.positional, an array of the members' values in declaration order.
  // Other values: "invalid type: {found}, expected {expecting}".
  Status record(std::string_view expecting, FnRef<void(Fields&)> fields,
                RecordOptions options = {});

  // --- enumerations ---
  // A variant name given as a string: "unknown variant `x`, expected …" when it
  // is not among `variants`; other values: invalid type naming `expected`.
  Status identifier(std::span<const std::string_view> variants, std::size_t& index,
                    std::string_view expected = "variant identifier");
  // An enumeration whose variants carry no data: the name as a string, or a
  // one-member object {"name": null}.
  Status unit_enum(std::span<const std::string_view> variants, std::size_t& index);
  template <typename E>
  requires std::is_enum_v<E> Status unit_enum(std::span<const std::string_view> variants, E& out);
  // An externally tagged enumeration: "name" or {"name": data}.
  Status external(std::span<const std::string_view> variants, FnRef<Status(Variant&)> read_variant);
  // An internally tagged enumeration. The tag member is found first (other
  // members are held back); `body` then decodes the variant from the held
  // copy (kBuffered) — usually with body.record(…), whose member list skips the
  // tag. The array form [name, fields…] is accepted, the fields by position.
  Status internally_tagged(const InternalTag& descr,
                           FnRef<Status(std::size_t variant, Decoder& body)> body);
  // An adjacently tagged enumeration. `payload` is called once the variant is
  // known: with this decoder (the payload read straight from the text) when the
  // tag came first, with a buffered decoder when the payload came first, and
  // with nullptr when the object has no payload member (return OK for a
  // variant without data, missing_field(descr.content) otherwise).
  Status adjacently_tagged(const AdjacentTag& descr,
                           FnRef<Status(std::size_t variant, Decoder* payload)> payload);
  // An untagged enumeration: each alternative is tried on a buffered copy of
  // the value, in order; the first that succeeds wins. When none does, fails
  // with `no_match`, e.g. "data did not match any variant of untagged enum X".
  Status untagged(std::string_view no_match,
                  std::initializer_list<FnRef<Status(Decoder&)>> alternatives);

  // Decodes `text` (a value captured from this decoder's source) as a buffered
  // copy, with this decoder's options.
  Status buffered(std::string_view text, FnRef<Status(Decoder&)> decode) const;

  // After the top-level value: only white space may follow.
  Status finish();

 private:
  friend class Fields;
  friend class Variant;

  Status integer_in(std::int64_t min, std::uint64_t max, std::string_view name, std::int64_t* s,
                    std::uint64_t* u);
  Status record_object(std::string_view expecting, FnRef<void(Fields&)> fields,
                       const RecordOptions& options, std::string_view skip_key);
  Status record_array(std::string_view expecting, FnRef<void(Fields&)> fields, bool skip_first);
  Status extra_elements(std::size_t consumed, bool first);
  Status adjacent_object(const AdjacentTag& descr, FnRef<Status(std::size_t, Decoder*)> payload);
  Status adjacent_array(const AdjacentTag& descr, FnRef<Status(std::size_t, Decoder*)> payload);
  Result<std::size_t> count_members();
  Error place_in_array(Error e);
  Error place_in_object(Error e);

  Reader reader_;
  DecodeOptions options_;
  Source source_;
  std::string scratch_;
  // Set by internally_tagged for the body's record: the tag member to read over
  // (object form) or the tag element to pass (array form).
  std::string_view skip_key_;
  bool skip_first_element_ = false;
};

// missing_field / duplicate_field / invalid_length (messages.h) make errors
// without a place for record and payload callbacks to return.

// Decodes a whole text: one value, then only white space.
template <typename T>
Result<T> decode(std::string_view text, DecodeOptions options = {});
template <typename T>
Status decode_into(std::string_view text, T& out, DecodeOptions options = {});
// Decodes a captured value's text as a buffered copy (no positions).
template <typename T>
Result<T> decode_buffered(std::string_view text, DecodeOptions options = {});

// ---------------------------------------------------------------- built-ins

Status decode_json(Decoder& d, bool& out);
Status decode_json(Decoder& d, std::string& out);
Status decode_json(Decoder& d, double& out);
Status decode_json(Decoder& d, Null& out);

template <typename T>
concept JsonInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> &&
    !std::is_same_v<T, wchar_t>;

template <JsonInteger T>
Status decode_json(Decoder& d, T& out) {
  return d.integer(out);
}

template <typename T>
Status decode_json(Decoder& d, std::optional<T>& out);
template <typename T>
Status decode_json(Decoder& d, std::vector<T>& out);
template <typename T>
Status decode_json(Decoder& d, std::map<std::string, T, std::less<>>& out);
template <typename T>
Status decode_json(Decoder& d, std::map<std::string, T>& out);

// ---------------------------------------------------------------- templates

namespace detail {
// "u8", "u16", "u32", "u64", "i8", … as the integer faults name them.
template <JsonInteger T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}
}  // namespace detail

template <typename T>
Status Decoder::integer(T& out) {
  static_assert(JsonInteger<T>);
  if constexpr (std::is_signed_v<T>) {
    std::int64_t v = 0;
    TRY(integer_in(std::numeric_limits<T>::min(),
                   static_cast<std::uint64_t>(std::numeric_limits<T>::max()),
                   detail::integer_name<T>(), &v, nullptr));
    out = static_cast<T>(v);
  } else {
    std::uint64_t v = 0;
    TRY(integer_in(0, std::numeric_limits<T>::max(), detail::integer_name<T>(), nullptr, &v));
    out = static_cast<T>(v);
  }
  return {};
}

template <typename E>
requires std::is_enum_v<E> Status Decoder::unit_enum(std::span<const std::string_view> variants,
                                                     E& out) {
  std::size_t index = 0;
  TRY(unit_enum(variants, index));
  out = static_cast<E>(index);
  return {};
}

template <typename T>
void Fields::required(std::string_view name, T& out) {
  field(name, Presence::kRequired, [&out](Decoder& d) { return decode_json(d, out); });
}
template <typename T>
void Fields::optional(std::string_view name, std::optional<T>& out) {
  field(name, Presence::kOptional, [&out](Decoder& d) { return decode_json(d, out); });
}
template <typename T>
void Fields::defaulted(std::string_view name, T& out) {
  field(name, Presence::kDefaulted, [&out](Decoder& d) { return decode_json(d, out); });
}

template <typename T>
Status Variant::value(T& out) {
  return value([&out](Decoder& d) { return decode_json(d, out); });
}

template <typename T>
Status decode_json(Decoder& d, std::optional<T>& out) {
  bool present = false;
  T value{};
  TRY(d.option(present, [&value](Decoder& inner) -> Status { return decode_json(inner, value); }));
  if (present) {
    out = std::move(value);
  } else {
    out.reset();
  }
  return {};
}

template <typename T>
Status decode_json(Decoder& d, std::vector<T>& out) {
  out.clear();
  return d.sequence("a sequence", [&out](Decoder& inner) -> Status {
    T element{};
    TRY(decode_json(inner, element));
    out.push_back(std::move(element));
    return Status{};
  });
}

template <typename Map>
Status decode_json_map(Decoder& d, Map& out) {
  out.clear();
  return d.map("a map", [&out](Decoder& inner, std::string_view key) -> Status {
    typename Map::mapped_type value{};
    TRY(decode_json(inner, value));
    out.insert_or_assign(std::string(key), std::move(value));
    return Status{};
  });
}
template <typename T>
Status decode_json(Decoder& d, std::map<std::string, T, std::less<>>& out) {
  return decode_json_map(d, out);
}
template <typename T>
Status decode_json(Decoder& d, std::map<std::string, T>& out) {
  return decode_json_map(d, out);
}

template <typename T>
Status decode_into(std::string_view text, T& out, DecodeOptions options) {
  Decoder d(text, options);
  TRY(decode_json(d, out));
  return d.finish();
}

template <typename T>
Result<T> decode(std::string_view text, DecodeOptions options) {
  T out{};
  TRY(decode_into(text, out, options));
  return out;
}

template <typename T>
Result<T> decode_buffered(std::string_view text, DecodeOptions options) {
  Decoder d(text, options, Source::kBuffered);
  T out{};
  TRY(decode_json(d, out));
  TRY(d.finish());
  return out;
}

}  // namespace korvel::json
