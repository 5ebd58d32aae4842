#include "cli/service_hooks.h"

namespace korvel::cli {
namespace {

constexpr const char* kNoBackend = "no OS service backend is available in this build";

ServiceOps unavailable_ops() {
  ServiceOps ops;
  ops.install = [](const config::Paths&) -> boost::asio::awaitable<Status> {
    co_return Err(Error(kNoBackend).context("installing the korvel service"));
  };
  ops.start = [](const config::Paths&) -> boost::asio::awaitable<Status> {
    co_return Err(Error(kNoBackend).context("starting the korvel service"));
  };
  ops.reload = [](const config::Paths&, bool) -> boost::asio::awaitable<ReloadOutcome> {
    co_return ReloadOutcome{"the service could not be restarted", "unknown",
                            std::string(kNoBackend), false};
  };
  return ops;
}

ServiceOps& installed() {
  static ServiceOps ops = unavailable_ops();
  return ops;
}

}  // namespace

const ServiceOps& service_ops() { return installed(); }

void set_service_ops(ServiceOps ops) {
  ServiceOps fallback = unavailable_ops();
  if (!ops.install) ops.install = fallback.install;
  if (!ops.start) ops.start = fallback.start;
  if (!ops.reload) ops.reload = fallback.reload;
  installed() = std::move(ops);
}

}  // namespace korvel::cli
