// The update feed: the newest release's version, where to download it and its
// signature, and the download itself.
#include "testing/fake_cloud/handlers.h"

namespace korvel::testing::fake {

Reply handle_release(Core& core, const Request& req, const Route& route) {
  const std::optional<Release>& release = core.world.release;
  if (!release)
    return route.endpoint == Endpoint::Release ? Reply::no_content()
                                               : Reply::error(404, "no_release");
  if (route.endpoint == Endpoint::Release)
    return Reply::json(
        200, {{"version", release->version},
              {"url", core.base_url + "/api/v1/runner/releases/" + release->version + "/download/"},
              {"signature", release->signature}});
  (void)req;
  if (route.params.empty() || route.params[0] != release->version)
    return Reply::error(404, "no_such_version");
  std::string bytes = release->payload;
  if (release->tampered && !bytes.empty()) bytes.back() = bytes.back() == 'x' ? 'y' : 'x';
  return Reply::text(200, std::move(bytes), "application/octet-stream");
}

}  // namespace korvel::testing::fake
