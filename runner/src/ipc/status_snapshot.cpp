#include "ipc/status_snapshot.h"

#include "util/json/util_types.h"

namespace korvel::ipc {

Status decode_json(json::Decoder& d, UpdateAdvisory& out) {
  return d.record("struct UpdateAdvisory", [&](json::Fields& f) {
    f.required("running_version", out.running_version);
    f.defaulted("on_disk_version", out.on_disk_version);
    f.defaulted("latest_announced", out.latest_announced);
    f.defaulted("min_required", out.min_required);
    f.defaulted("auto_update_enabled", out.auto_update_enabled);
  });
}

Status decode_json(json::Decoder& d, DaemonInfo& out) {
  return d.record("struct DaemonInfo", [&](json::Fields& f) {
    f.required("cloud_url", out.cloud_url);
    f.required("connected", out.connected);
    f.required("uptime_secs", out.uptime_secs);
    f.defaulted("update", out.update);
    f.defaulted("ipc_unavailable", out.ipc_unavailable);
  });
}

Status decode_status_snapshot(json::Decoder& d, StatusSnapshot& out, Revision revision) {
  return d.record("struct StatusSnapshot", [&](json::Fields& f) {
    f.required("daemon", out.daemon);
    f.required("runners", out.runners);
    if (revision == Revision::kDaemon) f.defaulted("pools", out.pools);
  });
}

Status decode_json(json::Decoder& d, StatusSnapshot& out) {
  return decode_status_snapshot(d, out, Revision::kDaemon);
}

void write_json(json::Writer& w, const UpdateAdvisory& v) {
  w.begin_object();
  w.member("running_version", v.running_version);
  w.member_if("on_disk_version", v.on_disk_version);
  w.member_if("latest_announced", v.latest_announced);
  w.member_if("min_required", v.min_required);
  w.member("auto_update_enabled", v.auto_update_enabled);
  w.end_object();
}

void write_json(json::Writer& w, const DaemonInfo& v) {
  w.begin_object();
  w.member("cloud_url", v.cloud_url);
  w.member("connected", v.connected);
  w.member("uptime_secs", v.uptime_secs);
  w.member_if("update", v.update);
  w.member_if("ipc_unavailable", v.ipc_unavailable);
  w.end_object();
}

void write_status_snapshot(json::Writer& w, const StatusSnapshot& v, Revision revision) {
  w.begin_object();
  w.member("daemon", v.daemon);
  w.member("runners", v.runners);
  if (revision == Revision::kDaemon && !v.pools.empty()) w.member("pools", v.pools);
  w.end_object();
}

void write_json(json::Writer& w, const StatusSnapshot& v) {
  write_status_snapshot(w, v, Revision::kDaemon);
}

}  // namespace korvel::ipc
