// Test helpers for the record tables: read a text as the pipe's readers do and
// write the record back.
#pragma once

#include <string>
#include <string_view>

#include "ipc/pipe_options.h"
#include "util/json/decoder.h"
#include "util/json/writer.h"

namespace korvel::ipc::testing {

// A fault's message without its " at line L column C" (the decode framework's
// own tests hold the positions of record faults).
inline std::string without_position(const std::string& message) {
  auto at = message.rfind(" at line ");
  return at == std::string::npos ? message : message.substr(0, at);
}

// The text written back after reading `text`, or the reader's fault.
template <typename T>
std::string rewrite(std::string_view text) {
  auto r = json::decode<T>(text, kPipeDecodeOptions);
  if (!r.ok()) return without_position(r.error().message());
  return json::to_json(*r);
}

struct RewriteCase {
  std::string text;
  std::string expected;  // the rewritten text or the fault's message
};

}  // namespace korvel::ipc::testing
