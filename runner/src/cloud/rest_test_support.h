// Test support of the REST client, enrollment and runner creation/deletion
// tests: a runtime and a started fake cloud.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <string>

#include "testing/fake_cloud/fake_cloud.h"
#include "util/async/runtime.h"

namespace korvel::cloud::rest_test {

class CloudFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = cloud.start();
    ASSERT_TRUE(started.ok()) << started.error().full();
  }
  void TearDown() override { cloud.stop(); }

  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    return rt.block_on(std::move(body));
  }

  // Declared first: clients made on it die before it does.
  async::Runtime rt{2};
  ::korvel::testing::FakeCloud cloud;
};

}  // namespace korvel::cloud::rest_test
