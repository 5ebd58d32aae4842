#include "ipc/doctor_report.h"

namespace korvel::ipc {

Status decode_json(json::Decoder& d, Check& out) {
  return d.record("struct Check", [&](json::Fields& f) {
    f.required("name", out.name);
    f.required("ok", out.ok);
    f.required("detail", out.detail);
    f.required("blocker", out.blocker);
  });
}

Status decode_json(json::Decoder& d, Report& out) {
  return d.record("struct Report", [&](json::Fields& f) { f.required("checks", out.checks); });
}

void write_json(json::Writer& w, const Check& v) {
  w.begin_object();
  w.member("name", v.name);
  w.member("ok", v.ok);
  w.member("detail", v.detail);
  w.member("blocker", v.blocker);
  w.end_object();
}

void write_json(json::Writer& w, const Report& v) {
  w.begin_object();
  w.member("checks", v.checks);
  w.end_object();
}

}  // namespace korvel::ipc
