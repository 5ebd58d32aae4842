// Enumerations: externally, internally and adjacently tagged, untagged, and
// the variant bodies they hand their callers.
#include <utility>

#include "util/json/decoder.h"

namespace korvel::json {

// ----------------------------------------------------------------- Variant

Status Variant::unit() {
  // A bare variant came from a plain string, so nothing is left to read. The object form still has
  // its payload after the colon, and that must be null.
  if (bare_) return {};
  return d_.null("unit");
}

// Needs the object form: a bare name fails before `decode` is called, otherwise `decode` reads the
// payload straight from the enclosing decoder.
Status Variant::value(FnRef<Status(Decoder&)> decode) {
  if (bare_) return Err(d_.type_error(Unexpected::unit_variant(), "newtype variant"));
  return decode(d_);
}

Status Variant::record(std::string_view expecting, FnRef<void(Fields&)> fields,
                       RecordOptions options) {
  if (bare_) return Err(d_.type_error(Unexpected::unit_variant(), "struct variant"));
  // Outside plain text, a payload that is neither object nor array is refused here with short
  // wording; from text, record() words it with `expecting`. So {"resolved":5} gives "expected
  // struct variant" from a tree but names the struct from text.
  if (d_.source_ != Source::kText) {
    auto c = d_.reader_.peek();
    if (!c || (*c != '{' && *c != '[')) return Err(d_.invalid_type_here("struct variant"));
  }
  return d_.record(expecting, fields, options);
}

// ------------------------------------------------------------ enumerations

Status Decoder::identifier(std::span<const std::string_view> variants, std::size_t& index,
                           std::string_view expected) {
  // The match is exact, and on an unknown name `index` stays as it was.
  return string_with(expected, [&](std::string_view name) -> Status {
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (variants[i] == name) {
        index = i;
        return {};
      }
    }
    return Err(unknown_variant(name, variants));
  });
}

// Accepts "accept" as well as {"accept":null}: external() takes both forms, and unit() insists
// that there is no payload or a null one.
Status Decoder::unit_enum(std::span<const std::string_view> variants, std::size_t& index) {
  return external(variants, [&index](Variant& v) -> Status {
    index = v.index();
    return v.unit();
  });
}

// Needs the reader on '{'. It walks the members to count them, then rewinds so that the caller can
// read the same object from its brace. A repeated name counts each time.
Result<std::size_t> Decoder::count_members() {
  const std::size_t start = reader_.offset();
  reader_.bump();  // '{'
  bool first = true;
  std::size_t n = 0;
  for (;;) {
    TRY_ASSIGN(auto key, reader_.next_key(first, scratch_));
    if (!key) break;
    TRY(reader_.colon());
    TRY(reader_.skip_value());
    ++n;
  }
  reader_.rewind(start);
  return n;
}

Status Decoder::external(std::span<const std::string_view> variants,
                         FnRef<Status(Variant&)> read_variant) {
  auto c = reader_.peek();
  if (!c) return reader_.peek_error(msg::kEofValue);
  std::size_t index = 0;
  if (*c == '"') {
    TRY(identifier(variants, index));
    Variant v(*this, index, true);
    return read_variant(v);
  }
  if (*c != '{') {
    if (source_ == Source::kText) return reader_.peek_error(msg::kExpectedValue);
    return Err(invalid_type_here("string or map"));
  }
  // Sources other than text are counted up front, so {} and a two-member object both fail as "map
  // with a single key". From text, a second member is noticed at the closing check below.
  if (source_ != Source::kText) {
    TRY_ASSIGN(std::size_t members, count_members());
    if (members != 1) return Err(value_error(Unexpected::map(), "map with a single key"));
  }
  TRY(reader_.enter());
  TRY(identifier(variants, index));
  TRY(reader_.colon());
  Variant v(*this, index, false);
  TRY(read_variant(v));
  // The callback must have consumed exactly the payload. With {"pending":null,"expired":null} the
  // next character is a comma, not the brace, and the read fails.
  auto end = reader_.peek();
  if (!end) return reader_.error(msg::kEofObject);
  if (*end != '}') return reader_.error(msg::kExpectedValue);
  reader_.bump();
  reader_.leave();
  return {};
}

// The tag may stand after other members, so the value is scanned to its end first, and `body` then
// gets a second decoder over the same text. By then this decoder is already past the value,
// whatever `body` reads.
Status Decoder::internally_tagged(const InternalTag& descr,
                                  FnRef<Status(std::size_t, Decoder&)> body) {
  auto c = reader_.peek();
  if (!c) return reader_.peek_error(msg::kEofValue);
  const std::size_t start = reader_.offset();
  std::size_t index = 0;
  bool object = *c == '{';
  if (object) {
    TRY(reader_.enter());
    bool first = true;
    bool tagged = false;
    for (;;) {
      TRY_ASSIGN(auto key, reader_.next_key(first, scratch_));
      if (!key) break;
      if (*key == descr.tag) {
        // The scan goes on after the tag is found, which is how a repeat is caught.
        if (tagged) return Err(place_in_object(duplicate_field(descr.tag)));
        TRY(reader_.colon());
        Status st = identifier(descr.variants, index);
        if (!st.ok()) return Err(place_in_object(std::move(st).error()));
        tagged = true;
        continue;
      }
      TRY(reader_.colon());
      // Stepped over for now, but broken syntax already fails here. The contents are decoded
      // later, by `body`.
      TRY(reader_.capture_value());
    }
    if (!tagged) return Err(place_in_object(missing_field(descr.tag)));
    TRY(reader_.end_object());
    reader_.leave();
  } else if (*c == '[') {
    TRY(reader_.enter());
    bool first = true;
    TRY_ASSIGN(bool more, reader_.next_element(first));
    if (!more) return Err(place_in_array(missing_field(descr.tag)));
    Status st = identifier(descr.variants, index);
    if (!st.ok()) return Err(place_in_array(std::move(st).error()));
    // The scan has to reach the closing bracket, as the offset behind it ends the slice given to
    // `sub`.
    for (;;) {
      TRY_ASSIGN(bool next, reader_.next_element(first));
      if (!next) break;
      TRY(reader_.capture_value());
    }
    TRY(reader_.end_array());
    reader_.leave();
  } else {
    return Err(invalid_type_here(descr.expecting));
  }

  Decoder sub(reader_.text().substr(start, reader_.offset() - start), options_, Source::kBuffered);
  // The tag is still in the slice, so record() must read over it: by name in an object, by
  // position in an array. Otherwise a record that denies unknown members would refuse the tag, and
  // an array's first field would be given it.
  if (object) {
    sub.skip_key_ = descr.tag;
  } else {
    sub.skip_first_element_ = true;
  }
  return body(index, sub);
}

// `payload` receives a null decoder when an object has no content member, and decides itself
// whether the variant allows that.
Status Decoder::adjacently_tagged(const AdjacentTag& descr,
                                  FnRef<Status(std::size_t, Decoder*)> payload) {
  auto c = reader_.peek();
  if (!c) return reader_.peek_error(msg::kEofValue);
  if (*c == '{') {
    TRY(reader_.enter());
    Status st = adjacent_object(descr, payload);
    if (!st.ok()) return Err(place_in_object(std::move(st).error()));
    reader_.leave();
    return {};
  }
  if (*c == '[') {
    TRY(reader_.enter());
    Status st = adjacent_array(descr, payload);
    if (!st.ok()) return Err(place_in_array(std::move(st).error()));
    reader_.leave();
    return {};
  }
  return Err(invalid_type_here(descr.expecting));
}

Status Decoder::adjacent_object(const AdjacentTag& descr,
                                FnRef<Status(std::size_t, Decoder*)> payload) {
  enum class Key { kEnd, kTag, kContent };
  bool first = true;
  // The next member that is the tag or the payload; others are read over.
  auto next_relevant = [&]() -> Result<Key> {
    for (;;) {
      TRY_ASSIGN(auto key, reader_.next_key(first, scratch_));
      if (!key) return Key::kEnd;
      if (*key == descr.tag) return Key::kTag;
      if (*key == descr.content) return Key::kContent;
      TRY(reader_.colon());
      TRY(reader_.skip_value());
    }
  };
  // Once both members are read, unrelated ones may still follow, but a second tag or content is a
  // duplicate.
  auto rest = [&]() -> Status {
    TRY_ASSIGN(Key k, next_relevant());
    if (k == Key::kTag) return Err(duplicate_field(descr.tag));
    if (k == Key::kContent) return Err(duplicate_field(descr.content));
    return reader_.end_object();
  };

  std::size_t index = 0;
  TRY_ASSIGN(Key k1, next_relevant());
  if (k1 == Key::kEnd) return Err(missing_field(descr.tag));
  if (k1 == Key::kTag) {
    TRY(reader_.colon());
    TRY(unit_enum(descr.variants, index));
    TRY_ASSIGN(Key k2, next_relevant());
    if (k2 == Key::kTag) return Err(duplicate_field(descr.tag));
    if (k2 == Key::kEnd) {
      TRY(payload(index, nullptr));
      return reader_.end_object();
    }
    TRY(reader_.colon());
    // With the tag first, the payload is decoded in place. It must consume its whole value,
    // because rest() carries on right behind it.
    TRY(payload(index, this));
    return rest();
  }
  // The payload came first: hold it until the tag is known.
  TRY(reader_.colon());
  TRY_ASSIGN(std::string_view held, reader_.capture_value());
  TRY_ASSIGN(Key k2, next_relevant());
  if (k2 == Key::kContent) return Err(duplicate_field(descr.content));
  if (k2 == Key::kEnd) return Err(missing_field(descr.tag));
  TRY(reader_.colon());
  TRY(unit_enum(descr.variants, index));
  // The held copy is kBuffered, which changes some wording: two fields given [500,"x",1] fail with
  // "invalid length 3" here, but with "trailing characters" when the tag came first.
  Decoder sub(held, options_, Source::kBuffered);
  TRY(payload(index, &sub));
  return rest();
}

Status Decoder::adjacent_array(const AdjacentTag& descr,
                               FnRef<Status(std::size_t, Decoder*)> payload) {
  bool first = true;
  TRY_ASSIGN(bool has_tag, reader_.next_element(first));
  if (!has_tag) return Err(invalid_length(0, descr.expecting));
  std::size_t index = 0;
  // The tag must be a plain string here, while the object form also takes {"ack":null} through
  // unit_enum.
  TRY(identifier(descr.variants, index));
  TRY_ASSIGN(bool has_payload, reader_.next_element(first));
  // Both elements are needed even by a variant without data: ["ack"] fails with length 1,
  // ["ack",null] passes.
  if (!has_payload) return Err(invalid_length(1, descr.expecting));
  TRY(payload(index, this));
  return extra_elements(2, false);
}

Status Decoder::untagged(std::string_view no_match,
                         std::initializer_list<FnRef<Status(Decoder&)>> alternatives) {
  // Broken syntax fails at this point with its own error, before an alternative is tried and
  // `no_match` comes into play.
  TRY_ASSIGN(std::string_view held, reader_.capture_value());
  for (const auto& alternative : alternatives) {
    // A fresh decoder restarts each alternative at the beginning. The first success wins, so order
    // matters for input that fits several. Errors of failed ones are dropped, but what they wrote
    // stays, so an alternative should reset its output first.
    Decoder sub(held, options_, Source::kBuffered);
    if (alternative(sub).ok()) return {};
  }
  return Err(Error(std::string(no_match)));
}

}  // namespace korvel::json
