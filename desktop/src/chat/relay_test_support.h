// What the chat tests use as the page: a sink that keeps every event.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "desktop/src/chat/chat_relay.h"

namespace korvel::chat::test {

class RecordingSink : public ChatEventSink {
 public:
  void emit(std::string_view name, std::string payload) override {
    std::lock_guard lock(m_);
    events_.emplace_back(std::string(name), std::move(payload));
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(m_);
    return events_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace korvel::chat::test
