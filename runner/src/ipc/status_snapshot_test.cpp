#include "ipc/status_snapshot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc/record_test_util.h"

namespace korvel::ipc {
namespace status_snapshot_test {

using testing::rewrite;
using testing::RewriteCase;
using testing::without_position;

const std::string kA = "11111111-2222-4333-8444-555555555555";
const std::string kB = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const std::string kDaemon =
    R"({"cloud_url":"https://c.example","connected":false,"uptime_secs":0})";
const std::string kPool = R"({"workdir_name":"w","pool_size":2,"busy":1,"live":3,"holders":[")" +
                          kA + R"("],"queue":[],"healthy":true,"unhealthy_reason":null})";

// A healthy pool with nothing leased or queued, its object left open.
const std::string kPoolHead =
    R"({"workdir_name":"w","pool_size":2,"busy":1,"live":3,"holders":[],"queue":[],"healthy":true,"unhealthy_reason":null)";

TEST(StatusSnapshotTest, DaemonAndPoolRecords) {
  const std::vector<RewriteCase> daemon = {
      {kDaemon, kDaemon},
      {R"({"uptime_secs":5,"x":[],"connected":true,"cloud_url":"u","update":null})",
       R"({"cloud_url":"u","connected":true,"uptime_secs":5})"},
      {R"({"cloud_url":"u","connected":true,"uptime_secs":1e3})",
       "invalid type: floating point `1000.0`, expected u64"},
      {R"({"cloud_url":"u","connected":true,"uptime_secs":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"cloud_url":"u","connected":true})", "missing field `uptime_secs`"},
      {R"({"cloud_url":"u","connected":null,"uptime_secs":1})",
       "invalid type: unit value, expected a boolean"},
      // Only the known versions are written; auto_update_enabled always.
      {R"({"cloud_url":"u","connected":false,"uptime_secs":1,"update":{"running_version":"0.1.23-rc.7","latest_announced":"0.2.0","min_required":null}})",
       R"({"cloud_url":"u","connected":false,"uptime_secs":1,"update":{"running_version":"0.1.23-rc.7","latest_announced":"0.2.0","auto_update_enabled":false}})"},
      {R"({"cloud_url":"u","connected":false,"uptime_secs":1,"update":{"running_version":"1","auto_update_enabled":null}})",
       "invalid type: unit value, expected a boolean"},
      {R"({"cloud_url":"u","connected":false,"uptime_secs":1,"update":{"on_disk_version":"2"}})",
       "missing field `running_version`"},
      {R"(["u",true,7])", R"({"cloud_url":"u","connected":true,"uptime_secs":7})"},
      {R"(["u",true,7,["1"]])",
       R"({"cloud_url":"u","connected":true,"uptime_secs":7,"update":{"running_version":"1","auto_update_enabled":false}})"},
      {R"(["u",true,7,["1","2","3","4",true]])",
       R"({"cloud_url":"u","connected":true,"uptime_secs":7,"update":{"running_version":"1","on_disk_version":"2","latest_announced":"3","min_required":"4","auto_update_enabled":true}})"},
      {R"(["u",true,7,["1","2","3","4",true,5]])", "trailing characters"},
      {R"(["u",true])", "invalid length 2, expected struct DaemonInfo with 5 elements"},
      {R"(["u",true,7,null,1])", "invalid type: integer `1`, expected a string"},
      {R"(["u",true,7,null,"x",1])", "trailing characters"},
      // Why the pipe takes no new client, while it cannot.
      {R"({"cloud_url":"u","connected":true,"uptime_secs":1,"ipc_unavailable":"Access is denied."})",
       R"({"cloud_url":"u","connected":true,"uptime_secs":1,"ipc_unavailable":"Access is denied."})"},
      {R"({"cloud_url":"u","connected":true,"uptime_secs":1,"ipc_unavailable":null})",
       R"({"cloud_url":"u","connected":true,"uptime_secs":1})"},
  };
  for (const auto& c : daemon) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rewrite<DaemonInfo>(c.text), c.expected);
  }

  const std::vector<RewriteCase> pool = {
      {kPool, kPool},
      {R"({"unhealthy_reason":"disk full","healthy":false,"queue":[")" + kB + R"(",")" + kA +
           R"("],"holders":[],"live":0,"busy":0,"pool_size":1,"workdir_name":"w","x":null})",
       R"({"workdir_name":"w","pool_size":1,"busy":0,"live":0,"holders":[],"queue":[")" + kB +
           R"(",")" + kA + R"("],"healthy":false,"unhealthy_reason":"disk full"})"},
      {R"({"workdir_name":"w","pool_size":2,"busy":1,"live":3,"holders":[],"queue":[],"healthy":true})",
       R"({"workdir_name":"w","pool_size":2,"busy":1,"live":3,"holders":[],"queue":[],"healthy":true,"unhealthy_reason":null})"},
      {R"({"workdir_name":"w","pool_size":2,"busy":1,"live":3,"holders":[],"queue":[]})",
       "missing field `healthy`"},
      {R"({"workdir_name":"w","pool_size":2,"busy":1,"live":3,"holders":null,"queue":[],"healthy":true})",
       "invalid type: unit value, expected a sequence"},
      {R"({"workdir_name":"w","pool_size":2,"busy":1,"live":3,"holders":["abc"],"queue":[],"healthy":true})",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 3"},
      {R"(["w",2,1,3,[],[],true,null])",
       R"({"workdir_name":"w","pool_size":2,"busy":1,"live":3,"holders":[],"queue":[],"healthy":true,"unhealthy_reason":null})"},
      {R"(["w",2,1,3,[],[],true])",
       "invalid length 7, expected struct PoolSnapshot with 10 elements"},
      // What the pool did with changes to the clone's configuration: written
      // only when there are any, each run id only when known.
      {kPoolHead +
           R"(,"config_changes":[{"key":"core.hookspath","what":"put_back","at":"2026-12-25T20:00:00Z","run_id":")" +
           kA +
           R"("},{"key":"remote.origin.pushurl","what":"taken","at":"2026-12-25T20:00:01.5Z"}]})",
       kPoolHead +
           R"(,"config_changes":[{"key":"core.hookspath","what":"put_back","at":"2026-12-25T20:00:00Z","run_id":")" +
           kA +
           R"("},{"key":"remote.origin.pushurl","what":"taken","at":"2026-12-25T20:00:01.500Z"}]})"},
      {kPoolHead + R"(,"config_changes":[]})", kPoolHead + "}"},
      {kPoolHead + R"(,"config_changes":null})", kPoolHead + "}"},
      {kPoolHead +
           R"(,"config_changes":[{"key":"k","what":"put_back","at":"2026-12-25T21:00:00+01:00","run_id":null}]})",
       kPoolHead +
           R"(,"config_changes":[{"key":"k","what":"put_back","at":"2026-12-25T20:00:00Z"}]})"},
      {kPoolHead + R"(,"config_changes":[{"key":"k","what":"kept","at":"2026-12-25T20:00:00Z"}]})",
       "unknown variant `kept`, expected `put_back` or `taken`"},
      {kPoolHead + R"(,"config_changes":[{"what":"taken","at":"2026-12-25T20:00:00Z"}]})",
       "missing field `key`"},
      {kPoolHead + R"(,"config_changes":{"key":"k"}})", "invalid type: map, expected a sequence"},
      // A put-back that failed and is tried again: written only while pending.
      {kPoolHead + R"(,"put_back_pending":"since 2026-12-25T20:00:00Z: disk full"})",
       kPoolHead + R"(,"put_back_pending":"since 2026-12-25T20:00:00Z: disk full"})"},
      {kPoolHead + R"(,"put_back_pending":null})", kPoolHead + "}"},
      {kPoolHead + R"(,"put_back_pending":7})", "invalid type: integer `7`, expected a string"},
      // The array form: the ninth and tenth elements may be left off, an
      // eleventh is too many.
      {R"(["w",2,1,3,[],[],true,null,[["k","taken","2026-12-25T20:00:00Z"]]])",
       kPoolHead +
           R"(,"config_changes":[{"key":"k","what":"taken","at":"2026-12-25T20:00:00Z"}]})"},
      {R"(["w",2,1,3,[],[],true,null,[],1])", "invalid type: integer `1`, expected a string"},
      {R"(["w",2,1,3,[],[],true,null,[],"p"])", kPoolHead + R"(,"put_back_pending":"p"})"},
      {R"(["w",2,1,3,[],[],true,null,[],"p",1])", "trailing characters"},
      {R"(["w",2,1,3,[],[],true,null,[["k","taken"]]])",
       "invalid length 2, expected struct PoolConfigChange with 4 elements"},
  };
  for (const auto& c : pool) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rewrite<PoolSnapshot>(c.text), c.expected);
  }
}

const std::string kRunner =
    R"({"runner_id":")" + kA +
    R"(","name":"a","status":"idle","connected":false,"current_run":null,"approvals_pending":0,"last_heartbeat":null,"consecutive_bootstrap_failures":0})";

TEST(StatusSnapshotTest, SnapshotOfTheDaemonsRevision) {
  const std::vector<RewriteCase> cases = {
      // No pools: only `daemon` and `runners` are written.
      {R"({"daemon":)" + kDaemon + R"(,"runners":[]})",
       R"({"daemon":)" + kDaemon + R"(,"runners":[]})"},
      {R"({"daemon":)" + kDaemon + R"(,"runners":[],"pools":[]})",
       R"({"daemon":)" + kDaemon + R"(,"runners":[]})"},
      {R"({"pools":[)" + kPool + R"(],"runners":[)" + kRunner + R"(],"daemon":)" + kDaemon + "}",
       R"({"daemon":)" + kDaemon + R"(,"runners":[)" + kRunner + R"(],"pools":[)" + kPool + "]}"},
      {R"({"daemon":)" + kDaemon + "}", "missing field `runners`"},
      {R"({"runners":[]})", "missing field `daemon`"},
      {R"({"daemon":)" + kDaemon + R"(,"runners":[],"pools":null})",
       "invalid type: unit value, expected a sequence"},
      {R"({"daemon":)" + kDaemon + R"(,"runners":[],"daemon":)" + kDaemon + "}",
       "duplicate field `daemon`"},
      {"[" + kDaemon + ",[]]", R"({"daemon":)" + kDaemon + R"(,"runners":[]})"},
      {"[" + kDaemon + ",[],[" + kPool + "]]",
       R"({"daemon":)" + kDaemon + R"(,"runners":[],"pools":[)" + kPool + "]}"},
      {"[" + kDaemon + "]", "invalid length 1, expected struct StatusSnapshot with 3 elements"},
      // One bad runner fails the whole snapshot.
      {R"({"daemon":)" + kDaemon + R"(,"runners":[)" + kRunner + R"(,{"name":"b"}]})",
       "missing field `runner_id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rewrite<StatusSnapshot>(c.text), c.expected);
  }
}

std::string desktop_rewrite(std::string_view text) {
  json::Decoder d(text, kPipeDecodeOptions);
  StatusSnapshot s;
  Status st = decode_status_snapshot(d, s, Revision::kDesktop);
  if (st.ok()) st = d.finish();
  if (!st.ok()) return without_position(st.error().message());
  std::string out;
  json::Writer w(out);
  write_status_snapshot(w, s, Revision::kDesktop);
  return out;
}

TEST(StatusSnapshotTest, DesktopRevisionHasNoPools) {
  const std::string plain = R"({"daemon":)" + kDaemon + R"(,"runners":[)" + kRunner + "]}";
  const std::vector<RewriteCase> cases = {
      {R"({"daemon":)" + kDaemon + R"(,"runners":[)" + kRunner + R"(],"pools":[)" + kPool + "]}",
       plain},
      // Skipped like any unknown member: its value is not examined.
      {R"({"pools":"whatever","daemon":)" + kDaemon + R"(,"runners":[)" + kRunner + "]}", plain},
      {"[" + kDaemon + ",[" + kRunner + "]]", plain},
      {"[" + kDaemon + ",[],[]]", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(desktop_rewrite(c.text), c.expected);
  }
}

}  // namespace status_snapshot_test
}  // namespace korvel::ipc
