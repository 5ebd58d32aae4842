#include "model/pool_snapshot.h"

#include "util/json/util_types.h"

namespace korvel::model {

Status decode_json(json::Decoder& d, PoolSnapshot& out) {
  return d.record("struct PoolSnapshot", [&](json::Fields& f) {
    f.required("workdir_name", out.workdir_name);
    f.required("pool_size", out.pool_size);
    f.required("busy", out.busy);
    f.required("live", out.live);
    f.required("holders", out.holders);
    f.required("queue", out.queue);
    f.required("healthy", out.healthy);
    f.optional("unhealthy_reason", out.unhealthy_reason);
  });
}

void write_json(json::Writer& w, const PoolSnapshot& v) {
  w.begin_object();
  w.member("workdir_name", v.workdir_name);
  w.member("pool_size", v.pool_size);
  w.member("busy", v.busy);
  w.member("live", v.live);
  w.member("holders", v.holders);
  w.member("queue", v.queue);
  w.member("healthy", v.healthy);
  w.member("unhealthy_reason", v.unhealthy_reason);
  w.end_object();
}

}  // namespace korvel::model
