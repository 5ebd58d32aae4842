#include "oss/korvel-ipc/client.h"

#include <utility>

#include "ipc/client.h"
#include "ipc/revision.h"
#include "util/async/co_try.h"
#include "util/text.h"

namespace korvel::desktop_ipc {

namespace {

// Nesting of a reply line, counted outside strings. The reader has its own
// bound; this one is the desktop's, checked first so the limit is exactly
// what the desktop promises whatever the shared reader allows.
// Returns the 1-based column of the bracket that goes past `limit`, or 0.
std::size_t too_deep_at(std::string_view line, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return i + 1;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return 0;
}

}  // namespace

Result<Response> read_ipc_reply(std::string_view line) {
  if (const std::size_t column = too_deep_at(line, kMaxReplyDepth)) {
    return Err(Error("recursion limit exceeded at line 1 column " + std::to_string(column)));
  }
  return ipc::deserialize_response(line, ipc::Revision::kDesktop);
}

std::string serialize_reply(const Response& response) {
  return ipc::serialize_response(response, ipc::Revision::kDesktop);
}

boost::asio::awaitable<Result<IpcConnection>> ipc_connect(boost::asio::any_io_executor executor,
                                                          std::filesystem::path endpoint) {
  co_return co_await ipc::ipc_connect(std::move(executor), std::move(endpoint));
}

boost::asio::awaitable<Result<Response>> ipc_call(IpcConnection& connection, Request request,
                                                  std::optional<async::Duration> limit) {
  ipc::CallOptions options{.limit = limit, .revision = ipc::Revision::kDesktop};
  co_return co_await ipc::ipc_call(connection, std::move(request), options);
}

boost::asio::awaitable<Result<std::size_t>> read_line(IpcConnection& connection, std::string& out) {
  CO_TRY_ASSIGN(auto line, co_await connection.stream().read_line());
  if (!line) co_return std::size_t{0};
  if (!util::is_valid_utf8(*line)) co_return Err(Error("stream did not contain valid UTF-8"));
  out += *line;
  out += '\n';
  co_return line->size() + 1;
}

}  // namespace korvel::desktop_ipc
