// Shared set-up of the transport tests: a runtime, a fake cloud with one runner,
// and a RunnerTransport on the shared client. Not part of the library.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "cloud/cloud_client.h"
#include "cloud/long_poll.h"
#include "cloud/session_open.h"
#include "cloud/session_transport.h"
#include "testing/fake_cloud/fake_cloud.h"
#include "util/async/async.h"

namespace korvel::cloud::session_test {

using namespace std::chrono_literals;
using korvel::testing::AuthCode;
using korvel::testing::Endpoint;
using korvel::testing::FakeCloud;
using korvel::testing::FakeCloudOptions;
using korvel::testing::Fault;
using korvel::testing::OpenReplyExtras;

// What the test writer of the credentials file saw, in call order.
struct WrittenCredentials {
  // The refresh token handed to the writer, to be compared with the one the state still held at
  // that moment.
  std::string token;
  std::uint64_t generation = 0;
  std::string token_in_memory_at_write;  // the state's token while writing
};

class TransportTest : public ::testing::Test {
 protected:
  TransportTest() : rt_(2) {}

  void SetUp() override {
    FakeCloudOptions options;
    options.poll_hold = 100ms;
    options.threads = 32;
    cloud_ = std::make_unique<FakeCloud>(options);
    // A fatal failure here makes gtest skip the test body, so tests may rely on a running cloud.
    // The runner is added after the start.
    ASSERT_TRUE(cloud_->start().ok());
    creds_ = cloud_->add_runner();
  }
  void TearDown() override {
    // The runtime goes first, so that client tasks are stopped before the server they talk to
    // disappears.
    rt_.shutdown(std::chrono::milliseconds(500));
    cloud_->stop();
  }

  // An empty base_url selects the fake cloud; a test passes its own to reach some other address.
  // Failure throws because the ASSERT macros cannot be used in a function that returns a value.
  CloudClient client(std::string base_url = {}) {
    auto c = new_cloud_client(rt_.get_executor(), base_url.empty() ? cloud_->base_url() : base_url,
                              std::chrono::seconds(60));
    if (!c) throw std::runtime_error("no cloud client");
    return std::move(c).value();
  }

  // A transport whose credentials writer records each write (or fails when
  // `fail_writes` is set).
  std::shared_ptr<RunnerTransport> transport(std::string base_url = {}) {
    RunnerTokenStore store;
    // The writer below opens no file; the path only appears in the text of its simulated error.
    store.credentials_path = "/nonexistent/credentials.toml";
    auto id = util::Uuid::parse(creds_.runner_id);
    if (!id) throw std::runtime_error("bad runner id");
    {
      // The store was created just above and is not shared yet, so try_lock cannot find the lock
      // taken.
      auto g = store.state->try_lock();
      (*g)->runner_id = *id;
      (*g)->runner_name = creds_.runner_name;
      (*g)->refresh_token = creds_.refresh_token;
      (*g)->refresh_token_generation = creds_.refresh_token_generation;
    }
    // The writer captures these shared pointers and not the fixture, so it holds its own share of
    // the record and of the flag.
    auto writes = writes_;
    auto fail = fail_writes_;
    // A coroutine lambda's captures live in the closure, not in the coroutine frame. The transport
    // keeps the closure in write_credentials and therefore has to outlive a write in progress.
    CredentialsWriter writer = [writes, fail](std::string token, RunnerTokenStore s,
                                              std::uint64_t gen) -> async::awaitable<Status> {
      std::string in_memory;
      {
        auto g = co_await s.state->lock();
        // Reading the token still in memory lets a test prove the order: the new token must reach
        // the file before the transport adopts it.
        in_memory = g->refresh_token;
      }
      // A simulated failure returns before the push, so the list holds successful writes only.
      if (*fail)
        co_return Err(Error("Permission denied (os error 13)")
                          .context("writing " + s.credentials_path.string()));
      // A plain mutex is enough, as nothing is awaited while it is held; it guards the list
      // against writes() on the test's thread.
      std::lock_guard lock(writes->m);
      writes->list.push_back({token, gen, in_memory});
      co_return Status();
    };
    return std::make_shared<RunnerTransport>(std::move(store), client(std::move(base_url)), *id,
                                             std::move(writer));
  }

  template <typename T>
  T run(async::awaitable<T> body) {
    // The limit of 120 s turns a hung coroutine into an exception, so a stuck test fails instead
    // of blocking the whole run.
    auto r = rt_.block_on(async::with_timeout(std::move(body), std::chrono::seconds(120),
                                              async::RealClock::instance()));
    if (!r) throw std::runtime_error("test body did not finish");
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  // Returns a copy taken under the lock, so the caller can inspect it while further writes arrive.
  std::vector<WrittenCredentials> writes() const {
    std::lock_guard lock(writes_->m);
    return writes_->list;
  }

  // Fields not set here keep their defaults, which the open test expects in the body: status idle,
  // null run and project, empty working_dir.
  static RunnerHello hello() {
    RunnerHello h;
    h.version = "0.1.23-rc.7";
    h.os = "linux";
    h.arch = "x86_64";
    h.host_label = "devbox";
    h.agent_kind = "codex";
    h.agent_version = "1.0";
    return h;
  }

  struct Writes {
    mutable std::mutex m;
    std::vector<WrittenCredentials> list;
  };

  async::Runtime rt_;
  std::unique_ptr<FakeCloud> cloud_;
  korvel::testing::RunnerCredentials creds_;
  std::shared_ptr<Writes> writes_ = std::make_shared<Writes>();
  // Read at each write and not when the transport is built, so a test can switch failures on and
  // off midway.
  std::shared_ptr<bool> fail_writes_ = std::make_shared<bool>(false);
};

}  // namespace korvel::cloud::session_test
