// The messages the cloud sends to the developer machine as a whole, on the
// machine-level control session. The machine only reads them.
//
// Wire form as for ServerMsg: an object tagged by "type", or [tag, field, …].
// No field is ever missing: an absent UUID is none, an absent text is empty
// (and an empty text stands for a value not given).
#pragma once

#include <array>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "cloud/message_sum.h"
#include "util/result.h"
#include "util/uuid.h"

namespace korvel::cloud {

// The fields of "create_runner", in declaration order.
struct CreateRunnerCmd {
  std::string request_id;  // the cloud's id of the command; not checked to be a UUID
  std::string workspace_slug;
  std::string project;  // the control session refuses a command without one
  std::string pod;
  std::string name;
  std::string working_dir;
  std::string agent;  // spelled as on the command line, e.g. "codex"
  std::string model;
  std::string reasoning_effort;
  bool operator==(const CreateRunnerCmd&) const = default;
};

namespace machine_msg {

struct Welcome {
  std::optional<util::Uuid> dev_machine_id;
  bool operator==(const Welcome&) const = default;
};
struct Ping {
  bool operator==(const Ping&) const = default;
};
struct CreateRunner {
  CreateRunnerCmd cmd;
  bool operator==(const CreateRunner&) const = default;
};
// Its contents are not read.
struct ConfigPush {
  bool operator==(const ConfigPush&) const = default;
};

}  // namespace machine_msg

// The variants are declared in namespace machine_msg, outside the sum, so that they are
// complete (and default-constructible) where the std::variant is formed; they
// are named MachineMsg::Welcome and so on.
// The sum lists them in tag order (kMachineMsgTags).
struct MachineMsg : MessageSum<machine_msg::Welcome, machine_msg::Ping, machine_msg::CreateRunner,
                               machine_msg::ConfigPush> {
  using Welcome = machine_msg::Welcome;
  using Ping = machine_msg::Ping;
  using CreateRunner = machine_msg::CreateRunner;
  using ConfigPush = machine_msg::ConfigPush;

  using MessageSum::MessageSum;

  std::string_view tag() const;

  bool operator==(const MachineMsg&) const = default;
};

inline constexpr std::array<std::string_view, 4> kMachineMsgTags = {"welcome", "ping",
                                                                    "create_runner", "config_push"};

// Decodes one parsed value; the error's message is the one-line reason
// ("missing field `type`", "invalid type: null, expected a string", …). Pure.
Result<MachineMsg> deserialize_machine_msg(const nlohmann::json& value);

}  // namespace korvel::cloud
