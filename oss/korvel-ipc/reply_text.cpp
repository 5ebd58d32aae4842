/*
 * Encodes a daemon reply to JSON, parses it back and prints the tree in a compact notation with
 * bare member names. reply_debug_text picks the outer shape from the reply's variant index; render
 * and render_members then call each other to walk nested values, all appending to one string.
 */
#include "oss/korvel-ipc/reply_text.h"

#include <nlohmann/json.hpp>

#include "oss/korvel-ipc/client.h"

namespace korvel::desktop_ipc {

namespace {

using ordered = nlohmann::ordered_json;

// The record type a reply's payload holds; empty for the chat frames, whose
// members are the reply's own.
std::string_view payload_type(std::size_t reply) {
  // The cases are positions in the ipc::Response variant, so inserting or reordering an
  // alternative there means renumbering them here.
  switch (reply) {
    case 0:
    case 8:
      return "StatusSnapshot";
    case 1:
      return "Value";
    case 2:
      return "Vec<RunSummary>";
    case 3:
      return "RunDetail";
    case 4:
      return "Vec<ApprovalRecord>";
    case 5:
      return "Report";
    case 7:
      return "RpcError";
    default:
      return "";
  }
}

// Invalid UTF-8 is printed as a replacement character; the default handler would throw out of the
// building of a failure text.
std::string quoted(const ordered& text) {
  return text.dump(-1, ' ', false, ordered::error_handler_t::replace);
}

void render(std::string& out, const ordered& value);

void render_members(std::string& out, const ordered& object) {
  if (object.empty()) {
    out += "{}";
    return;
  }
  out += "{ ";
  bool first = true;
  for (const auto& [key, member] : object.items()) {
    if (!first) out += ", ";
    first = false;
    out += key;
    out += ": ";
    render(out, member);
  }
  out += " }";
}

void render(std::string& out, const ordered& value) {
  if (value.is_null()) {
    out += "None";
  } else if (value.is_string()) {
    out += quoted(value);
  } else if (value.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ", ";
      render(out, value[i]);
    }
    out += ']';
  } else if (value.is_object()) {
    render_members(out, value);
  } else {
    out += value.dump();
  }
}

}  // namespace

std::string reply_debug_text(const ipc::Response& response) {
  const std::size_t index = response.index();
  std::string out(ipc::kResponseEnumeratorNames[index]);
  // The reply's own encoding keeps every member in its record's order.
  const ordered encoded = ordered::parse(serialize_reply(response), nullptr, false);
  // With no data member the name stands alone: an Ack prints as just Ack.
  if (encoded.is_discarded() || !encoded.is_object() || !encoded.contains("data")) return out;
  const ordered& data = encoded["data"];
  const std::string_view type = payload_type(index);
  if (type.empty()) {
    out += ' ';
    render_members(out, data);
    return out;
  }
  out += '(';
  // A Value is free-form JSON and stays JSON: keys keep their quotes and a null prints as null,
  // not None.
  if (type == "Value") {
    out += data.dump(-1, ' ', false, ordered::error_handler_t::replace);
  } else if (data.is_object()) {
    out += type;
    out += ' ';
    render_members(out, data);
  } else {
    render(out, data);
  }
  out += ')';
  return out;
}

}  // namespace korvel::desktop_ipc
