#include "model/pool_snapshot.h"

#include "util/json/enum_names.h"
#include "util/json/util_types.h"

namespace korvel::model {

Status decode_json(json::Decoder& d, ConfigChangeAction& out) {
  return json::decode_enum(d, out, kConfigChangeActionNames);
}

void write_json(json::Writer& w, ConfigChangeAction v) {
  w.string(json::enum_name(v, kConfigChangeActionNames));
}

Status decode_json(json::Decoder& d, PoolConfigChange& out) {
  return d.record("struct PoolConfigChange", [&](json::Fields& f) {
    f.required("key", out.key);
    f.required("what", out.what);
    f.required("at", out.at);
    f.defaulted("run_id", out.run_id);
  });
}

void write_json(json::Writer& w, const PoolConfigChange& v) {
  w.begin_object();
  w.member("key", v.key);
  w.member("what", v.what);
  w.member("at", v.at);
  w.member_if("run_id", v.run_id);
  w.end_object();
}

Status decode_json(json::Decoder& d, PoolSnapshot& out) {
  // null reads as none, as for every optional member.
  std::optional<std::vector<PoolConfigChange>> changes;
  Status read = d.record("struct PoolSnapshot", [&](json::Fields& f) {
    f.required("workdir_name", out.workdir_name);
    f.required("pool_size", out.pool_size);
    f.required("busy", out.busy);
    f.required("live", out.live);
    f.required("holders", out.holders);
    f.required("queue", out.queue);
    f.required("healthy", out.healthy);
    f.optional("unhealthy_reason", out.unhealthy_reason);
    f.defaulted("config_changes", changes);
    f.defaulted("put_back_pending", out.put_back_pending);
  });
  if (read.ok()) out.config_changes = std::move(changes).value_or(std::vector<PoolConfigChange>{});
  return read;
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
  if (!v.config_changes.empty()) w.member("config_changes", v.config_changes);
  w.member_if("put_back_pending", v.put_back_pending);
  w.end_object();
}

}  // namespace korvel::model
