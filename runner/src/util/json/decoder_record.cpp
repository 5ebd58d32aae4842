// Records: a struct's members from an object (or, where allowed, an array
// by position), each declared through Fields.
#include <cstdint>
#include <utility>
#include <vector>

#include "util/json/decoder.h"

namespace korvel::json {

namespace {

// Which members of an object have been read, by declaration position.
class SeenSet {
 public:
  // set() grows `more_` on demand, so a position beyond its end has not been set.
  bool test(std::size_t i) const {
    if (i < 64) return (bits_ >> i) & 1u;
    return i - 64 < more_.size() && more_[i - 64];
  }
  void set(std::size_t i) {
    // Positions 0 to 63 share one word; `more_` is touched from the 65th field on.
    if (i < 64) {
      bits_ |= std::uint64_t{1} << i;
      return;
    }
    // Grows just enough to hold i: set(70) uses slot 6 and resizes to 7.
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
  // Counted even after a fault or a match, so a field has the same position in each pass and
  // index_ ends as the total. This relies on `fields` declaring the same members in the same order
  // whenever it is run.
  const std::size_t i = index_++;
  if (!status_.ok()) return;
  auto* seen = static_cast<SeenSet*>(seen_);
  switch (pass_) {
    case Pass::kNames:
      names_->push_back(name);
      return;
    case Pass::kMatch: {
      // matched_ is tested first, so key_ is not compared again after decode, whose nested reads
      // may reuse the scratch_ buffer passed to next_key.
      if (matched_ || name != key_) return;
      matched_ = true;
      // Checked before the colon is read, so the fault is reported at the second name rather than
      // at its value.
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
      // With other presences an absent member is no fault, and its target is left untouched by
      // this pass.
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
        // Stricter than an object: an optional field may be absent there, but here only kDefaulted
        // may run out of elements.
        if (presence != Presence::kDefaulted) short_at_ = i;
        return;
      }
      ++consumed_;
      status_ = decode(d_);
      return;
    }
  }
}

// ----------------------------------------------------------------- records

Status Decoder::record(std::string_view expecting, FnRef<void(Fields&)> fields,
                       RecordOptions options) {
  // Taken and cleared at once, so the skip applies to this record and not to records nested in its
  // fields.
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
    // The bracket is entered before the refusal, so the fault is placed inside the array.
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
    // `fields` runs once for each key with a fresh Fields; what was read before is remembered in
    // `seen`.
    Fields f(*this, Fields::Pass::kMatch);
    f.key_ = *key;
    f.seen_ = &seen;
    fields(f);
    TRY(std::move(f.status_));
    if (f.matched_) continue;
    if (options.deny_unknown) {
      std::string name(*key);
      std::vector<std::string_view> names;
      // The names are gathered on this failing path alone, by a pass that decodes nothing.
      Fields n(*this, Fields::Pass::kNames);
      n.names_ = &names;
      fields(n);
      return Err(unknown_field(name, names));
    }
    TRY(reader_.colon());
    TRY(reader_.skip_value());
  }
  // The first missing required field in declaration order is the one reported, since a set status_
  // silences those after it.
  Fields f(*this, Fields::Pass::kFinish);
  f.seen_ = &seen;
  fields(f);
  TRY(std::move(f.status_));
  return reader_.end_object();
}

Status Decoder::record_array(std::string_view expecting, FnRef<void(Fields&)> fields,
                             bool skip_first) {
  Fields f(*this, Fields::Pass::kPositional);
  // The tag is stepped over without raising consumed_, so lengths in errors leave it out:
  // ["ping","t",1] reports length 2.
  if (skip_first) {
    TRY_ASSIGN(bool more, reader_.next_element(f.first_element_));
    if (more) {
      TRY(reader_.skip_value());
    }
  }
  fields(f);
  TRY(std::move(f.status_));
  // For [500] and two fields, the second finds no element, so short_at_ is 1 and index_ is 2:
  // "invalid length 1", expected "with 2 elements".
  if (f.short_at_)
    return Err(invalid_length(*f.short_at_, record_with_elements(expecting, f.index_)));
  if (f.ended_) return reader_.end_array();
  return extra_elements(f.consumed_, f.first_element_);
}

Status Decoder::extra_elements(std::size_t consumed, bool first) {
  // From text, end_array itself refuses leftovers. Other sources count them, so the error can give
  // the full length.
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

}  // namespace korvel::json
