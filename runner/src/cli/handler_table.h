// The handlers of the command flows, keyed by the record they take.
//
// A handler may be registered for a top-level command's record (`AuthArgs`,
// `status::Args`) or for one subcommand's record (`runner::AddArgs`,
// `workdir::RemoveArgs`); the dispatcher takes the top-level one when both
// exist. Two records are prepared by the dispatcher itself and replace the raw
// ones: `AiRequest` for `ai` and `TuiRequest` for `tui`. Every command of the
// grammar has its handler (commands_without_handler in dispatch.h says which
// would not).
//
// Handlers are installed in one place, install_handlers() (handlers.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>

#include "config/paths.h"
#include "util/result.h"

namespace korvel::async {
class Runtime;
}

namespace korvel::cli {

// What a flow runs with. The dispatcher owns both for the whole flow.
struct FlowContext {
  const config::Paths& paths;
  async::Runtime& runtime;
};

// An error is reported and ends the process with status 1. A value is the
// process exit status: 0 is success; any other status ends the process at once
// (standard output flushed, no error report) — the status-reporting flows
// print their JSON failure line themselves before returning it.
using FlowResult = Result<int>;

template <typename Record>
using Handler = std::function<FlowResult(Record, FlowContext&)>;

// The `ai` branch's request: the words joined by single spaces and trimmed
// (never empty).
struct AiRequest {
  std::string message;
  bool json = false;
  std::uint64_t timeout = 180;
};

// The `tui` branch's request: 0 General, 1 Runners, 2 Runs, 3 Approvals.
struct TuiRequest {
  std::size_t start_tab = 1;
};

class HandlerTable {
 public:
  template <typename Record>
  void set(Handler<Record> handler) {
    table_[std::type_index(typeid(Record))] = [h = std::move(handler)](void* record,
                                                                       FlowContext& ctx) {
      return h(std::move(*static_cast<Record*>(record)), ctx);
    };
  }

  template <typename Record>
  bool has() const {
    return table_.count(std::type_index(typeid(Record))) != 0;
  }

  // Runs the handler for `record` (which it may move from). Only valid when
  // has<Record>().
  template <typename Record>
  FlowResult run(Record& record, FlowContext& ctx) const {
    return table_.at(std::type_index(typeid(Record)))(&record, ctx);
  }

 private:
  std::unordered_map<std::type_index, std::function<FlowResult(void*, FlowContext&)>> table_;
};

// Fills the table with every handler the program has.
void install_handlers(HandlerTable& table);

}  // namespace korvel::cli
