// Helpers for the tests of this folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "testing/support/temp_dir.h"
#include "util/async/async.h"

namespace korvel::run::test {

// Runs a test body on the runtime; a body that hangs fails the test instead of
// hanging the suite (a bound on a fault, not a timing assertion).
template <typename T>
T run_on(async::Runtime& rt, async::awaitable<T> body) {
  auto r = rt.block_on(async::with_timeout(std::move(body), std::chrono::seconds(120),
                                           async::RealClock::instance()));
  if (!r) throw std::runtime_error("test body did not finish");
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// A golden file of this folder's "testdata", read from the source tree
// wherever the binary is started: a missing one is said as such, not shown as
// a text that differs from "".
inline std::string golden_file(const std::string& name) {
  const std::filesystem::path file = std::filesystem::path(KORVEL_RUN_TESTDATA) / name;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    ADD_FAILURE() << "golden file not found: " << file.string();
    return {};
  }
  return testing::read_file(file);
}

}  // namespace korvel::run::test
