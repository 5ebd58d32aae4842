// The members of each kind of history line, declared once for both readers
// of a history file: the typed entries of history.h and the pass-through
// entry of history_read.cpp name them alike, and read them by the same rules.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <type_traits>

#include "run/history.h"
#include "util/json/decoder.h"

namespace korvel::run::history {

// The "kind" of each line, in the order of HistoryEntry's alternatives.
inline constexpr std::array<std::string_view, 5> kKinds = {"header", "lifecycle", "codex_event",
                                                           "approval", "footer"};

// Decodes one tagged line: `read(type, body, expecting, declare)` reads the
// record of the kind the tag names, where `type` is the kind's typed entry
// (a std::type_identity), `expecting` the record's name in errors and
// `declare(fields, e)` declares the kind's members of `e`, a typed entry or
// any struct that names the same members.
template <typename Read>
Status decode_tagged_entry(json::Decoder& d, Read&& read) {
  const json::InternalTag descr{"kind", "internally tagged enum HistoryEntry",
                                std::span<const std::string_view>(kKinds)};
  return d.internally_tagged(descr, [&read](std::size_t kind, json::Decoder& body) -> Status {
    using json::Fields;
    switch (kind) {
      case 0:
        return read(kind, std::type_identity<Header>{}, body, "struct variant HistoryEntry::Header",
                    [](Fields& f, auto& e) {
                      f.required("run_id", e.run_id);
                      f.optional("work_item_id", e.work_item_id);
                      f.required("prompt_preview", e.prompt_preview);
                      f.required("started_at", e.started_at);
                      f.optional("repo_url", e.repo_url);
                    });
      case 1:
        return read(kind, std::type_identity<Lifecycle>{}, body,
                    "struct variant HistoryEntry::Lifecycle", [](Fields& f, auto& e) {
                      f.required("ts", e.ts);
                      f.required("state", e.state);
                      f.optional("detail", e.detail);
                    });
      case 2:
        return read(kind, std::type_identity<CodexEvent>{}, body,
                    "struct variant HistoryEntry::CodexEvent", [](Fields& f, auto& e) {
                      f.required("ts", e.ts);
                      f.required("method", e.method);
                      f.required("params", e.params);
                    });
      case 3:
        return read(kind, std::type_identity<Approval>{}, body,
                    "struct variant HistoryEntry::Approval", [](Fields& f, auto& e) {
                      f.required("ts", e.ts);
                      f.required("approval_id", e.approval_id);
                      f.required("status", e.status);
                      f.required("payload", e.payload);
                    });
      case 4:
        return read(kind, std::type_identity<Footer>{}, body, "struct variant HistoryEntry::Footer",
                    [](Fields& f, auto& e) {
                      f.required("ts", e.ts);
                      f.required("final_status", e.final_status);
                      f.optional("done_payload", e.done_payload);
                      f.optional("error", e.error);
                    });
      default:
        return Err(Error("unreachable history entry variant"));
    }
  });
}

}  // namespace korvel::run::history
