// Decoding a call's named arguments, with the failure texts the page sees.
//
//   Args args(call);
//   std::string workspace;  std::optional<std::uint64_t> grace;
//   args.required("workspace", workspace);
//   args.optional("graceSeconds", grace);
//   if (auto failed = args.failure()) co_return std::move(*failed);
//
// Arguments are decoded in the order of the calls; the first failure decides
// the reply and later calls do nothing. A failure reads "invalid args `{key}`
// for command `{name}`: {reason}". Values are decoded with the strict JSON
// decoders (util/json), so any type with a `decode_json` works, records too.
// Null and a missing key both mean an optional argument is absent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/commands/command_table.h"
#include "util/json/dom.h"

namespace korvel::desktop {

// A channel the calling page opened for one call's messages.
class Channel {
 public:
  Channel() = default;
  Channel(std::uint64_t id, std::shared_ptr<PageSink> page) : id_(id), page_(std::move(page)) {}
  std::uint64_t id() const { return id_; }
  // Sends one message; does nothing where no page is attached.
  void send(const nlohmann::json& message) const {
    if (page_) page_->send_channel(id_, message);
  }
  // Sends one message given as JSON text; `on_closed` runs (on any thread)
  // when the page no longer holds the channel.
  void send_text(std::string json_text, std::function<void()> on_closed) const {
    if (page_) page_->deliver_channel(id_, std::move(json_text), std::move(on_closed));
  }

 private:
  std::uint64_t id_ = 0;
  std::shared_ptr<PageSink> page_;
};

class Args {
 public:
  explicit Args(const CommandCall& call) : call_(call) {}

  template <typename T>
  void required(std::string_view key, T& out) {
    const nlohmann::json* v = lookup(key, true);
    if (v != nullptr) decode_into(key, *v, out);
  }

  template <typename T>
  void optional(std::string_view key, std::optional<T>& out) {
    out.reset();
    const nlohmann::json* v = lookup(key, false);
    if (v == nullptr || v->is_null()) return;
    T value{};
    if (decode_into(key, *v, value)) out = std::move(value);
  }

  // A channel given as the text "__CHANNEL__:<id>".
  void channel(std::string_view key, Channel& out);

  // The whole payload, for commands whose one argument is the body itself.
  const Payload& payload() const { return call_.payload; }

  const std::optional<Error>& failure() const { return failure_; }

 private:
  // The value under `key`, or null after recording the failure (`required`
  // only; an optional key may be missing).
  const nlohmann::json* lookup(std::string_view key, bool required);
  void fail(std::string_view key, std::string reason);

  template <typename T>
  bool decode_into(std::string_view key, const nlohmann::json& v, T& out) {
    Result<T> r = json::decode_tree<T>(v);
    if (!r.ok()) {
      fail(key, r.error().full());
      return false;
    }
    out = std::move(r).value();
    return true;
  }

  const CommandCall& call_;
  std::optional<Error> failure_;
};

}  // namespace korvel::desktop
