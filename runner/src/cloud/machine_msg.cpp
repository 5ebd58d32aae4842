/*
 * Turns one parsed JSON value into a MachineMsg. The decoder matches the value's tag against
 * kMachineMsgTags and passes the tag's position to decode_variant, which fills the record for that
 * position. The same position indexes the std::variant, and tag() reads the table with it, so the
 * tag table, the sum's record list and the case labels must keep one order.
 */
#include "cloud/machine_msg.h"

#include <nlohmann/json.hpp>
#include <span>

#include "cloud/protocol_decode.h"
#include "util/json/util_types.h"

namespace korvel::cloud {

namespace {

using json::Fields;

// Every field is defaulted: it may be absent from the object and left off the
// end of the array form.
Status decode_variant(std::size_t variant, json::Decoder& body, MachineMsg& out) {
  switch (variant) {
    case 0:
      return detail::read_variant<MachineMsg::Welcome>(
          body, "struct variant MachineMsg::Welcome", out, [](Fields& f, MachineMsg::Welcome& m) {
            f.defaulted("dev_machine_id", m.dev_machine_id);
          });
    case 1:
      // No field is read, so an object's other members are ignored, but ["ping",1] is refused with
      // invalid length 1.
      return detail::read_variant<MachineMsg::Ping>(body, "struct variant MachineMsg::Ping", out,
                                                    [](Fields&, MachineMsg::Ping&) {});
    case 2:
      return detail::read_variant<MachineMsg::CreateRunner>(
          body, "struct variant MachineMsg::CreateRunner", out,
          [](Fields& f, MachineMsg::CreateRunner& m) {
            // The array form matches values to fields by the order of these calls:
            // ["create_runner","a","b","c"] sets request_id, workspace_slug and project and leaves
            // the other six empty. Moving a call changes that form.
            CreateRunnerCmd& c = m.cmd;
            f.defaulted("request_id", c.request_id);
            f.defaulted("workspace_slug", c.workspace_slug);
            f.defaulted("project", c.project);
            f.defaulted("pod", c.pod);
            f.defaulted("name", c.name);
            f.defaulted("working_dir", c.working_dir);
            f.defaulted("agent", c.agent);
            f.defaulted("model", c.model);
            f.defaulted("reasoning_effort", c.reasoning_effort);
          });
    case 3:
      return detail::read_variant<MachineMsg::ConfigPush>(
          body, "struct variant MachineMsg::ConfigPush", out,
          [](Fields&, MachineMsg::ConfigPush&) {});
    default:
      // An unknown tag is refused before this point; a tag added to the table without a case of
      // its own would land here.
      return Err(Error("unreachable machine message variant"));
  }
}

Status decode_machine_msg(json::Decoder& d, MachineMsg& out) {
  const json::InternalTag descr{"type", "internally tagged enum MachineMsg",
                                std::span<const std::string_view>(kMachineMsgTags)};
  return d.internally_tagged(descr, [&out](std::size_t variant, json::Decoder& body) {
    return decode_variant(variant, body, out);
  });
}

}  // namespace

std::string_view MachineMsg::tag() const { return kMachineMsgTags[value.index()]; }

Result<MachineMsg> deserialize_machine_msg(const nlohmann::json& value) {
  return detail::decode_parsed<MachineMsg>(value, decode_machine_msg);
}

}  // namespace korvel::cloud
