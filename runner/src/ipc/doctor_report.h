// The doctor's result as the "doctor" reply carries it.
#pragma once

#include <string>
#include <vector>

#include "util/json/decoder.h"
#include "util/json/writer.h"

namespace korvel::ipc {

// One preflight check. All four members are required and none may be null.
struct Check {
  std::string name{};  // e.g. "codex-auth"
  bool ok = false;
  std::string detail{};
  bool blocker = false;  // a failed blocker makes the command-line doctor fail
  bool operator==(const Check&) const = default;
};

// The checks in the order the doctor ran them; also read from the array of
// its one member.
struct Report {
  std::vector<Check> checks{};
  bool operator==(const Report&) const = default;
};

Status decode_json(json::Decoder& d, Check& out);
Status decode_json(json::Decoder& d, Report& out);
void write_json(json::Writer& w, const Check& v);
void write_json(json::Writer& w, const Report& v);

}  // namespace korvel::ipc
