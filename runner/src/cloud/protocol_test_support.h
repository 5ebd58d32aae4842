// Fixtures shared by the message model's tests.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/json/dom.h"
#include "util/time.h"
#include "util/uuid.h"

namespace korvel::cloud::testing {

inline constexpr std::string_view kUuidA = "67e55044-10b1-426f-9247-bb680e5fe0c8";
inline constexpr std::string_view kUuidB = "a1a2a3a4-b1b2-c1c2-d1d2-d3d4d5d6d7d8";

inline util::Uuid uuid_a() { return *util::Uuid::parse(kUuidA); }
inline util::Uuid uuid_b() { return *util::Uuid::parse(kUuidB); }

// 2024-05-06T07:08:09Z
inline util::Timestamp time_a(std::uint32_t nanos = 0) {
  return util::Timestamp::from_unix(1714979289, nanos);
}

// Parses a test text the way the transport parses frame bodies.
inline nlohmann::json tree(std::string_view text) {
  auto r = json::parse_tree(text);
  if (!r.ok()) ADD_FAILURE() << "fixture does not parse: " << text << ": " << r.error().full();
  return r.ok() ? std::move(r).value() : nlohmann::json();
}

}  // namespace korvel::cloud::testing
