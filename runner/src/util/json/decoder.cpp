#include "util/json/decoder.h"

#include <utility>

namespace korvel::json {

namespace {

// Buffered and tree sources were checked when they were captured or dumped;
// they carry no nesting limit of their own.
constexpr int kUnlimitedDepth = std::numeric_limits<int>::max() / 2;

// The first byte of a JSON number.
bool starts_number(char c) { return c == '-' || (c >= '0' && c <= '9'); }

// Which members of an object have been read, by declaration position.
class SeenSet {
 public:
  bool test(std::size_t i) const {
    if (i < 64) return (bits_ >> i) & 1u;
    return i - 64 < more_.size() && more_[i - 64];
  }
  void set(std::size_t i) {
    if (i < 64) {
      bits_ |= std::uint64_t{1} << i;
      return;
    }
    if (more_.size() <= i - 64) more_.resize(i - 63);
    more_[i - 64] = true;
  }

 private:
  std::uint64_t bits_ = 0;
  std::vector<bool> more_;
};

}  // namespace

// ------------------------------------------------------------------ Fields

void Fields::field(std::string_view name, Presence presence, FnRef<Status(Decoder&)> decode) {
  const std::size_t i = index_++;
  if (!status_.ok()) return;
  auto* seen = static_cast<SeenSet*>(seen_);
  switch (pass_) {
    case Pass::kNames:
      names_->push_back(name);
      return;
    case Pass::kMatch: {
      if (matched_ || name != key_) return;
      matched_ = true;
      if (seen->test(i)) {
        status_ = Err(duplicate_field(name));
        return;
      }
      seen->set(i);
      Status colon = d_.reader_.colon();
      if (!colon.ok()) {
        status_ = std::move(colon);
        return;
      }
      status_ = decode(d_);
      return;
    }
    case Pass::kFinish:
      if (!seen->test(i) && presence == Presence::kRequired) status_ = Err(missing_field(name));
      return;
    case Pass::kPositional: {
      if (short_at_) return;
      if (!ended_) {
        auto more = d_.reader_.next_element(first_element_);
        if (!more.ok()) {
          status_ = Err(std::move(more).error());
          return;
        }
        if (!*more) ended_ = true;
      }
      if (ended_) {
        if (presence != Presence::kDefaulted) short_at_ = i;
        return;
      }
      ++consumed_;
      status_ = decode(d_);
      return;
    }
  }
}

// ----------------------------------------------------------------- Variant

Status Variant::unit() {
  if (bare_) return {};
  return d_.null("unit");
}

Status Variant::value(FnRef<Status(Decoder&)> decode) {
  if (bare_) return Err(d_.type_error(Unexpected::unit_variant(), "newtype variant"));
  return decode(d_);
}

Status Variant::record(std::string_view expecting, FnRef<void(Fields&)> fields,
                       RecordOptions options) {
  if (bare_) return Err(d_.type_error(Unexpected::unit_variant(), "struct variant"));
  if (d_.source_ != Source::kText) {
    auto c = d_.reader_.peek();
    if (!c || (*c != '{' && *c != '[')) return Err(d_.invalid_type_here("struct variant"));
  }
  return d_.record(expecting, fields, options);
}

// ----------------------------------------------------------------- Decoder

Decoder::Decoder(std::string_view text, DecodeOptions options, Source source)
    : reader_(text, source == Source::kText ? options.depth_budget : kUnlimitedDepth),
      options_(options),
      source_(source) {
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
  out.assign(s);
  return {};
}

Status Decoder::string_with(std::string_view expected, FnRef<Status(std::string_view)> accept) {
  auto c = reader_.peek();
  if (!c) return reader_.peek_error(msg::kEofValue);
  if (*c != '"') return Err(invalid_type_here(expected));
  TRY_ASSIGN(std::string_view s, reader_.read_string(scratch_));
  Status st = accept(s);
  if (!st.ok()) return Err(place(std::move(st).error()));
  return {};
}

Result<Number> Decoder::number(std::string_view expected) {
  auto c = reader_.peek();
  if (!c) return reader_.peek_error(msg::kEofValue);
  if (!starts_number(*c)) return invalid_type_here(expected);
  return reader_.read_number();
}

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
    TRY(reader_.enter());
    return Err(place_in_array(type_error(Unexpected::seq(), expected)));
  }
  if (*c == '{') {
    TRY(reader_.enter());
    return Err(place_in_object(type_error(Unexpected::map(), expected)));
  }
  return Err(invalid_type_here(expected));
}

// ----------------------------------------------------------------- records

Status Decoder::record(std::string_view expecting, FnRef<void(Fields&)> fields,
                       RecordOptions options) {
  std::string_view skip_key = std::exchange(skip_key_, std::string_view());
  bool skip_first = std::exchange(skip_first_element_, false);
  auto c = reader_.peek();
  if (!c) return reader_.peek_error(msg::kEofValue);
  if (*c == '{') {
    TRY(reader_.enter());
    Status st = record_object(expecting, fields, options, skip_key);
    if (!st.ok()) return Err(place_in_object(std::move(st).error()));
    reader_.leave();
    return {};
  }
  if (*c == '[') {
    TRY(reader_.enter());
    if (!options.positional) return Err(place_in_array(type_error(Unexpected::seq(), expecting)));
    Status st = record_array(expecting, fields, skip_first);
    if (!st.ok()) return Err(place_in_array(std::move(st).error()));
    reader_.leave();
    return {};
  }
  return Err(invalid_type_here(expecting));
}

Status Decoder::record_object(std::string_view expecting, FnRef<void(Fields&)> fields,
                              const RecordOptions& options, std::string_view skip_key) {
  (void)expecting;
  SeenSet seen;
  bool first = true;
  for (;;) {
    TRY_ASSIGN(auto key, reader_.next_key(first, scratch_));
    if (!key) break;
    if (!skip_key.empty() && *key == skip_key) {
      TRY(reader_.colon());
      TRY(reader_.skip_value());
      continue;
    }
    Fields f(*this, Fields::Pass::kMatch);
    f.key_ = *key;
    f.seen_ = &seen;
    fields(f);
    TRY(std::move(f.status_));
    if (f.matched_) continue;
    if (options.deny_unknown) {
      std::string name(*key);
      std::vector<std::string_view> names;
      Fields n(*this, Fields::Pass::kNames);
      n.names_ = &names;
      fields(n);
      return Err(unknown_field(name, names));
    }
    TRY(reader_.colon());
    TRY(reader_.skip_value());
  }
  Fields f(*this, Fields::Pass::kFinish);
  f.seen_ = &seen;
  fields(f);
  TRY(std::move(f.status_));
  return reader_.end_object();
}

Status Decoder::record_array(std::string_view expecting, FnRef<void(Fields&)> fields,
                             bool skip_first) {
  Fields f(*this, Fields::Pass::kPositional);
  if (skip_first) {
    TRY_ASSIGN(bool more, reader_.next_element(f.first_element_));
    if (more) {
      TRY(reader_.skip_value());
    }
  }
  fields(f);
  TRY(std::move(f.status_));
  if (f.short_at_)
    return Err(invalid_length(*f.short_at_, record_with_elements(expecting, f.index_)));
  if (f.ended_) return reader_.end_array();
  return extra_elements(f.consumed_, f.first_element_);
}

Status Decoder::extra_elements(std::size_t consumed, bool first) {
  if (source_ == Source::kText) return reader_.end_array();
  std::size_t remaining = 0;
  for (;;) {
    TRY_ASSIGN(bool more, reader_.next_element(first));
    if (!more) break;
    TRY(reader_.skip_value());
    ++remaining;
  }
  TRY(reader_.end_array());
  if (remaining == 0) return {};
  if (source_ == Source::kTree) {
    return Err(invalid_length(consumed + remaining, "fewer elements in array"));
  }
  return Err(invalid_length(consumed + remaining, elements_in_sequence(consumed)));
}

// ------------------------------------------------------------ enumerations

Status Decoder::identifier(std::span<const std::string_view> variants, std::size_t& index,
                           std::string_view expected) {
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

Status Decoder::unit_enum(std::span<const std::string_view> variants, std::size_t& index) {
  return external(variants, [&index](Variant& v) -> Status {
    index = v.index();
    return v.unit();
  });
}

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
  if (source_ != Source::kText) {
    TRY_ASSIGN(std::size_t members, count_members());
    if (members != 1) return Err(value_error(Unexpected::map(), "map with a single key"));
  }
  TRY(reader_.enter());
  TRY(identifier(variants, index));
  TRY(reader_.colon());
  Variant v(*this, index, false);
  TRY(read_variant(v));
  auto end = reader_.peek();
  if (!end) return reader_.error(msg::kEofObject);
  if (*end != '}') return reader_.error(msg::kExpectedValue);
  reader_.bump();
  reader_.leave();
  return {};
}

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
        if (tagged) return Err(place_in_object(duplicate_field(descr.tag)));
        TRY(reader_.colon());
        Status st = identifier(descr.variants, index);
        if (!st.ok()) return Err(place_in_object(std::move(st).error()));
        tagged = true;
        continue;
      }
      TRY(reader_.colon());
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
  if (object) {
    sub.skip_key_ = descr.tag;
  } else {
    sub.skip_first_element_ = true;
  }
  return body(index, sub);
}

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
  TRY(identifier(descr.variants, index));
  TRY_ASSIGN(bool has_payload, reader_.next_element(first));
  if (!has_payload) return Err(invalid_length(1, descr.expecting));
  TRY(payload(index, this));
  return extra_elements(2, false);
}

Status Decoder::untagged(std::string_view no_match,
                         std::initializer_list<FnRef<Status(Decoder&)>> alternatives) {
  TRY_ASSIGN(std::string_view held, reader_.capture_value());
  for (const auto& alternative : alternatives) {
    Decoder sub(held, options_, Source::kBuffered);
    if (alternative(sub).ok()) return {};
  }
  return Err(Error(std::string(no_match)));
}

Status Decoder::buffered(std::string_view text, FnRef<Status(Decoder&)> decode) const {
  Decoder sub(text, options_, Source::kBuffered);
  return decode(sub);
}

Status Decoder::finish() { return reader_.finish(); }

// ---------------------------------------------------------------- built-ins

Status decode_json(Decoder& d, bool& out) { return d.boolean(out); }
Status decode_json(Decoder& d, std::string& out) { return d.string(out); }
Status decode_json(Decoder& d, double& out) { return d.floating(out); }
Status decode_json(Decoder& d, Null&) { return d.null("unit"); }

}  // namespace korvel::json
