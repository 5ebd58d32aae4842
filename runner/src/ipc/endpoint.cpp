#include "ipc/endpoint.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/dirs.h"
#include "platform/local_socket.h"
#include "util/path_text.h"
#include "util/text.h"
#include "util/uuid.h"

namespace korvel::ipc {

std::string ipc_pipe_name(const std::filesystem::path& endpoint) {
  const std::string text = util::decode_utf8_lossy(util::path_to_utf8(endpoint));
  return "korvel-" + util::Uuid::new_v5(util::Uuid::namespace_oid(), text).to_string();
}

std::filesystem::path ipc_socket_file(const std::filesystem::path& endpoint,
                                      const std::optional<std::filesystem::path>& runtime_home) {
  const std::filesystem::path folder = runtime_home ? *runtime_home : endpoint.parent_path();
  return folder / (ipc_pipe_name(endpoint) + ".sock");
}

std::filesystem::path ipc_socket_file(const std::filesystem::path& endpoint) {
  return ipc_socket_file(endpoint, platform::runtime_home());
}

bool daemon_absent(const Error& error) { return platform::nobody_listens(error); }

std::optional<std::string_view> refusal_in(std::string_view text) {
  // The client's refusals begin "refusing " (platform/local_socket_*.cpp and
  // endpoint_win.cpp); the daemon's is kTooManyClients.
  for (std::string_view start : {std::string_view("refusing "), kTooManyClients}) {
    if (const std::size_t at = text.find(start); at != std::string_view::npos)
      return text.substr(at);
  }
  return std::nullopt;
}

std::filesystem::path ipc_instance_lock_file(const std::filesystem::path& endpoint) {
  return endpoint.parent_path() / "daemon.lock";
}

std::filesystem::path ipc_instance_file(const std::filesystem::path& endpoint) {
  return endpoint.parent_path() / "daemon.instance";
}

Status write_daemon_instance(const std::filesystem::path& endpoint, const DaemonInstance& self) {
  std::string text;
  if (self.pid) text += fmt::format("pid={}\n", *self.pid);
  if (self.socket) text += "socket=" + util::path_to_utf8(*self.socket) + "\n";
  return platform::write_atomic(ipc_instance_file(endpoint), text);
}

DaemonInstance read_daemon_instance(const std::filesystem::path& endpoint) {
  DaemonInstance found;
  std::ifstream in(ipc_instance_file(endpoint));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("pid=")) {
      long pid = 0;
      const char* first = line.data() + 4;
      const char* last = line.data() + line.size();
      auto [end, ec] = std::from_chars(first, last, pid);
      if (ec == std::errc() && end == last && pid > 0) found.pid = pid;
    } else if (line.starts_with("socket=") && line.size() > 7) {
      const std::filesystem::path socket = util::path_from_utf8(line.substr(7));
      if (socket.is_absolute()) found.socket = socket;
    }
  }
  return found;
}

std::vector<std::filesystem::path> ipc_socket_candidates(const std::filesystem::path& endpoint) {
  std::vector<std::filesystem::path> out;
  auto add = [&out](std::filesystem::path p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  };
  if (std::optional<std::filesystem::path> recorded = read_daemon_instance(endpoint).socket) {
    add(*recorded);
  }
  add(ipc_socket_file(endpoint, std::nullopt));
  add(ipc_socket_file(endpoint));
  return out;
}

}  // namespace korvel::ipc
