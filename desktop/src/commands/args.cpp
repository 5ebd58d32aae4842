/*
 * Finds a call's named arguments and words the failures for those that are missing or malformed.
 * The first failure is stored and blocks every later lookup, so the page is told about the
 * earliest bad argument. Channels are parsed here by hand because their id is embedded in a text.
 */
#include "desktop/src/commands/args.h"

#include <charconv>

namespace korvel::desktop {

void Args::fail(std::string_view key, std::string reason) {
  failure_ = Error(fmt::format("invalid args `{}` for command `{}`: {}", key, call_.name, reason));
}

const nlohmann::json* Args::lookup(std::string_view key, bool required) {
  if (failure_) return nullptr;
  if (std::holds_alternative<BytesPayload>(call_.payload)) {
    fail(key,
         fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                     call_.name, key));
    return nullptr;
  }
  const nlohmann::json& object = std::get<nlohmann::json>(call_.payload);
  // A JSON payload that is not an object, such as an array, holds no keys, so it ends as a missing
  // key when the argument is required.
  if (object.is_object()) {
    auto it = object.find(key);
    if (it != object.end()) return &*it;
  }
  if (required) fail(key, fmt::format("command {} missing required key {}", call_.name, key));
  return nullptr;
}

void Args::channel(std::string_view key, Channel& out) {
  const nlohmann::json* v = lookup(key, true);
  if (v == nullptr) return;
  constexpr std::string_view kPrefix = "__CHANNEL__:";
  std::uint64_t id = 0;
  bool ok = false;
  if (v->is_string()) {
    const std::string& text = v->get_ref<const std::string&>();
    if (text.starts_with(kPrefix) && text.size() > kPrefix.size()) {
      const char* first = text.data() + kPrefix.size();
      const char* last = text.data() + text.size();
      auto [end, ec] = std::from_chars(first, last, id);
      // Both tests are needed: `4x` parses as 4 but stops before the x, and a number too large for
      // 64 bits is reported through `ec`.
      ok = ec == std::errc() && end == last;
    }
  }
  if (!ok) {
    std::string shown = v->is_string() ? v->get<std::string>() : v->dump();
    fail(key,
         fmt::format("invalid channel value `{}`, expected a string in the `__CHANNEL__:ID` format",
                     shown));
    return;
  }
  out = Channel(id, call_.page);
}

}  // namespace korvel::desktop
