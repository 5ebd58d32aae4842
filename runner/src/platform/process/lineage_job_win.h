// The job objects behind the lineages of orphans.h on Windows, shared by the
// start of a child (child_win.cpp) and the end of a lineage (orphans_win.cpp).
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "platform/win_util.h"
#include "util/result.h"

namespace korvel::platform::detail {

// A job that ends everything in it when its last handle closes.
Result<win::UniqueHandle> make_kill_on_close_job();

// The job of lineage `tag`, made for its first child and held until the
// lineage is ended. A caller's reference keeps the handle open while it puts
// a child in the job: should the lineage be ended meanwhile, the child is
// ended as the last reference goes.
Result<std::shared_ptr<const win::UniqueHandle>> lineage_job(const std::string& tag);

}  // namespace korvel::platform::detail
