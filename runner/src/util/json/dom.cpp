/*
 * Carries JSON between the strict reader and writer and nlohmann::json trees. Reading sends the
 * decoder's walk through a sink that fills the caller's tree and counts values against a limit,
 * which is checked once the walk is over. Writing recurses over a tree and issues one writer call
 * per scalar and a begin and end pair per container. Trees are also turned into text by nlohmann's
 * own dump, for decoding them again.
 */
#include "util/json/dom.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <vector>

namespace korvel::json {

const nlohmann::json* member(const nlohmann::json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// A missing member, a member of another type and an `obj` that is no object all give nullopt.
std::optional<std::string> text_member(const nlohmann::json& obj, std::string_view name) {
  const nlohmann::json* v = member(obj, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

namespace {

// Builds a tree from the reader's walk. A later member of the same name
// replaces an earlier one.
// Past `max_values` it stops building (the walk goes on to find the end of
// the text) and says so afterwards.
class TreeSink final : public ValueSink {
 public:
  TreeSink(nlohmann::json& root, std::size_t max_values) : root_(root), max_values_(max_values) {}

  bool over() const { return over_; }

  void null() override { put(nullptr); }
  void boolean(bool v) override { put(v); }
  void number(const Number& n) override {
    switch (n.kind) {
      case Number::Kind::kUnsigned:
        put(n.u);
        break;
      case Number::Kind::kSigned:
        put(n.i);
        break;
      case Number::Kind::kFloat:
        put(n.f);
        break;
    }
  }
  void string(std::string_view s) override { put(std::string(s)); }
  // Past the limit put() returns null, which is still pushed so that begin and end calls stay
  // paired.
  void begin_array() override { stack_.push_back(put(nlohmann::json::array())); }
  void end_array() override { stack_.pop_back(); }
  void begin_object() override { stack_.push_back(put(nlohmann::json::object())); }
  // Kept until the next put(). A nested object may overwrite it, as its own slot was taken when it
  // began.
  void key(std::string_view name) override { key_.assign(name); }
  void end_object() override { stack_.pop_back(); }

 private:
  nlohmann::json* put(nlohmann::json v) {
    // Scalars and containers count, names do not: {"a":[1,2]} is 4 values. Exactly max_values_ is
    // allowed. Once set, over_ stays set, so the null pointers pushed from then on are not
    // dereferenced below.
    if (over_ || ++count_ > max_values_) {
      over_ = true;
      return nullptr;
    }
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    nlohmann::json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      // This pointer holds while on the stack, because the parent array grows only when it is the
      // top again and its child has been popped.
      return &top.back();
    }
    nlohmann::json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }

  nlohmann::json& root_;
  std::size_t max_values_;
  std::size_t count_ = 0;
  bool over_ = false;
  std::vector<nlohmann::json*> stack_;
  std::string key_;
};

}  // namespace

Status decode_json(Decoder& d, nlohmann::json& out) {
  std::size_t max_values = d.options().max_tree_values;
  TreeSink sink(out, max_values);
  // The sink writes straight into `out`, so after a read fault it can hold part of a tree.
  TRY(d.reader().read_any(&sink));
  if (sink.over()) {
    out = nlohmann::json();
    return Err(Error(fmt::format("JSON value holds more than {} values", max_values)));
  }
  return ok_status();
}

Result<nlohmann::json> parse_tree(std::string_view text, DecodeOptions options) {
  Decoder d(text, options);
  nlohmann::json out;
  TRY(decode_json(d, out));
  TRY(d.finish());
  return out;
}

std::string tree_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void write_json(Writer& w, const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    // Binary and discarded values have no JSON form, so they are written as null.
    case T::null:
    case T::discarded:
    case T::binary:
      w.null();
      return;
    case T::boolean:
      w.boolean(value.get<bool>());
      return;
    case T::number_integer:
      w.signed_integer(value.get<std::int64_t>());
      return;
    // Kept apart from signed integers so that values above the int64 maximum survive.
    case T::number_unsigned:
      w.unsigned_integer(value.get<std::uint64_t>());
      return;
    case T::number_float:
      w.floating(value.get<double>());
      return;
    case T::string:
      w.string(value.get_ref<const std::string&>());
      return;
    case T::array:
      w.begin_array();
      for (const auto& e : value) write_json(w, e);
      w.end_array();
      return;
    case T::object:
      w.begin_object();
      for (const auto& [k, v] : value.items()) {
        w.key(k);
        write_json(w, v);
      }
      w.end_object();
      return;
  }
}

std::string dump(const nlohmann::json& value, Style style) {
  std::string out;
  Writer w(out, style);
  write_json(w, value);
  return out;
}

}  // namespace korvel::json
