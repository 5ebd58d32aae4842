/*
 * Checks the error vocabulary from three sides: the text each kind prints, the kind a failed HTTP
 * reply is given, and the kind a printed text is read back as. These tests loop over rows of
 * inputs and wanted results, and a SCOPED_TRACE names the row so that a failure inside a loop can
 * be located. The last test covers the result wrapper that carries either a value or such an
 * error.
 */
#include "cloud/transport_error.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::cloud {
namespace transport_error_test {

using K = TransportError::Kind;

// Eighteen kinds need nineteen rows because Server appears twice. With an empty body its text
// still ends in the colon and blank ("server: HTTP 404: "); with a quote and a newline in the
// body, to_string keeps them raw while debug_string escapes them.
TEST(TransportErrorTest, TextOfEveryKind) {
  struct Case {
    TransportError error;
    const char* text;
    const char* debug;
  };
  const std::vector<Case> cases = {
      {TransportError::network("reset"), "network: reset", R"(Network("reset"))"},
      {TransportError::timeout("60s"), "timeout: 60s", R"(Timeout("60s"))"},
      {TransportError::connect("refused"), "connect: refused", R"(Connect("refused"))"},
      {TransportError::of(K::AccessTokenExpired), "auth: access_token_expired",
       "AccessTokenExpired"},
      {TransportError::of(K::RefreshTokenReplayed), "auth: refresh_token_replayed",
       "RefreshTokenReplayed"},
      {TransportError::of(K::MembershipRevoked), "auth: membership_revoked", "MembershipRevoked"},
      {TransportError::of(K::MachineTokenRevoked), "auth: machine_token_revoked",
       "MachineTokenRevoked"},
      {TransportError::of(K::DevMachineRevoked), "auth: dev_machine_revoked", "DevMachineRevoked"},
      {TransportError::of(K::RunnerRevoked), "auth: runner_revoked", "RunnerRevoked"},
      {TransportError::of(K::RunnerIdMismatch), "auth: runner_id_mismatch", "RunnerIdMismatch"},
      {TransportError::of(K::InvalidRefreshToken), "auth: invalid_refresh_token",
       "InvalidRefreshToken"},
      {TransportError::session_evicted("replaced"), "session_evicted: replaced",
       R"(SessionEvicted { reason: "replaced" })"},
      {TransportError::of(K::ConcurrentPoll), "concurrent_poll", "ConcurrentPoll"},
      {TransportError::of(K::RateLimited), "rate_limited", "RateLimited"},
      {TransportError::server(404, ""),
       "server: HTTP 404: ", R"(Server { status: 404, body: "" })"},
      {TransportError::server(500, "a\"b\n"), "server: HTTP 500: a\"b\n",
       R"(Server { status: 500, body: "a\"b\n" })"},
      {TransportError::protocol("poll body: x"), "protocol: poll body: x",
       R"(Protocol("poll body: x"))"},
      {TransportError::local("mailbox closed"), "local: mailbox closed",
       R"(Local("mailbox closed"))"},
      {TransportError::local_teardown("gone"), "local teardown: gone", R"(LocalTeardown("gone"))"},
  };
  // Catches a row dropped by accident. A new kind needs a row above and a higher number here.
  ASSERT_EQ(cases.size(), 19u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.to_string(), c.text);
    // The fmt formatter and to_error must give the same text as to_string, as that text is what
    // other tasks receive and parse.
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
    EXPECT_EQ(c.error.to_error().message(), c.text);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    // The wanted answer is taken from the expected text, so the table needs no column for it:
    // "auth: runner_revoked" demands true, "session_evicted: replaced" false.
    EXPECT_EQ(c.error.is_auth(), std::string_view(c.text).starts_with("auth: "));
  }
}

// Repeats `piece` n times (built with append: GCC 12 warns falsely about
// chained string concatenation here).
std::string repeat(std::string_view piece, int n) {
  std::string s;
  // n counts pieces, not bytes: a two-byte piece repeated 256 times gives 512 bytes. Zero or less
  // gives an empty string.
  for (int i = 0; i < n; ++i) s.append(piece);
  return s;
}

// The status is decisive before the body is: 429 ignores the body, runner_id_mismatch counts only
// under 403, and the other seven codes count only under 401. A code under the wrong status ends as
// Server with the body kept.
TEST(TransportErrorTest, ClassifiesHttpStatusInOrder) {
  // 256 characters in 512 bytes. A limit counted in bytes would keep only 128 of them and fail the
  // row.
  const std::string two_byte_256 = repeat("\xC3\xA9", 256);
  // 255 one-byte letters and one three-byte sign are 256 characters in 258 bytes, so the limit
  // falls right behind the sign. A cut at byte 256 would keep just the first byte of the sign.
  std::string cut_want = repeat("a", 255);
  cut_want.append("\xE2\x82\xAC");
  // With the tail the input has 260 characters, and exactly the last four must go.
  std::string cut_input = cut_want;
  cut_input.append("tail");
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body;
    TransportError want;
  };
  // The two rows with two codes in one body name them in the reverse of the testing order. A
  // classifier that took the code standing first in the body would fail them.
  const std::vector<Case> cases = {
      {"429 with an empty body", 429, "", TransportError::of(K::RateLimited)},
      {"429 wins over a code in the body", 429, R"({"error":"runner_id_mismatch"})",
       TransportError::of(K::RateLimited)},
      {"403 runner_id_mismatch", 403, R"({"error":"runner_id_mismatch"})",
       TransportError::of(K::RunnerIdMismatch)},
      {"403 with another code is a server error", 403, "access_token_expired",
       TransportError::server(403, "access_token_expired")},
      {"401 runner_id_mismatch is not tested", 401, "runner_id_mismatch",
       TransportError::server(401, "runner_id_mismatch")},
      {"401 access_token_expired", 401, R"({"code":"access_token_expired"})",
       TransportError::of(K::AccessTokenExpired)},
      {"401 refresh_token_replayed", 401, "refresh_token_replayed",
       TransportError::of(K::RefreshTokenReplayed)},
      {"401 membership_revoked", 401, "membership_revoked",
       TransportError::of(K::MembershipRevoked)},
      {"401 machine_token_revoked", 401, "machine_token_revoked",
       TransportError::of(K::MachineTokenRevoked)},
      {"401 dev_machine_revoked", 401, "dev_machine_revoked",
       TransportError::of(K::DevMachineRevoked)},
      {"401 runner_revoked", 401, "runner_revoked", TransportError::of(K::RunnerRevoked)},
      {"401 invalid_refresh_token", 401, "invalid_refresh_token",
       TransportError::of(K::InvalidRefreshToken)},
      {"401 access_token_expired is tested before refresh_token_replayed", 401,
       "refresh_token_replayed access_token_expired", TransportError::of(K::AccessTokenExpired)},
      {"401 runner_revoked is tested before invalid_refresh_token", 401,
       "invalid_refresh_token runner_revoked", TransportError::of(K::RunnerRevoked)},
      {"401 code in upper case is a server error", 401, "ACCESS_TOKEN_EXPIRED",
       TransportError::server(401, "ACCESS_TOKEN_EXPIRED")},
      {"401 code inside a longer word", 401, "xaccess_token_expiredx",
       TransportError::of(K::AccessTokenExpired)},
      {"401 without a code", 401, "unauthorized", TransportError::server(401, "unauthorized")},
      {"404 with an empty body", 404, "", TransportError::server(404, "")},
      {"500 with a 300-character body is cut to 256", 500, repeat("a", 300),
       TransportError::server(500, repeat("a", 256))},
      {"256 two-byte characters are taken whole", 502, two_byte_256,
       TransportError::server(502, two_byte_256)},
      {"a cut never splits a character", 500, cut_input, TransportError::server(500, cut_want)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportError got = classify_http_status(c.status, c.body);
    // Equality covers kind, text and status together, so a wrong cut or a lost status fails even
    // when the kind is right.
    EXPECT_EQ(got, c.want) << got.debug_string();
  }
}

// First the round trip of the eight authentication kinds, then texts that just miss: a trailing
// blank, a capital letter, a missing blank, a bare prefix and an empty text.
TEST(TransportErrorTest, ParsesAuthTextsBack) {
  for (K kind : {K::AccessTokenExpired, K::RefreshTokenReplayed, K::MembershipRevoked,
                 K::MachineTokenRevoked, K::DevMachineRevoked, K::RunnerRevoked,
                 K::RunnerIdMismatch, K::InvalidRefreshToken}) {
    TransportError e = TransportError::of(kind);
    SCOPED_TRACE(e.to_string());
    EXPECT_EQ(parse_auth_error_text(e.to_string()), e);
  }

  struct Case {
    std::string text;
    const char* again;  // the text of the parsed error
  };
  // Texts of other kinds are not recognised either. "timeout: 60s" becomes a Network error holding
  // that whole text, and printing it adds the prefix in front; "network: reset" therefore ends up
  // with the prefix twice.
  for (const Case& c : std::vector<Case>{
           {"auth: runner_revoked ", "network: auth: runner_revoked "},
           {"Auth: runner_revoked", "network: Auth: runner_revoked"},
           {"auth:runner_revoked", "network: auth:runner_revoked"},
           {"auth: ", "network: auth: "},
           {"timeout: 60s", "network: timeout: 60s"},
           {"network: reset", "network: network: reset"},
           {"", "network: "},
       }) {
    SCOPED_TRACE(c.text);
    TransportError e = parse_auth_error_text(c.text);
    EXPECT_EQ(e.kind(), K::Network);
    EXPECT_EQ(e.text(), c.text);
    EXPECT_EQ(e.to_string(), c.again);
  }
}

// Values and errors both convert implicitly, so a function can return either one directly. Each
// ASSERT on ok() stops the test before it reads a side the result does not hold.
TEST(TransportErrorTest, ResultCarriesValueOrError) {
  TransportResult<int> ok = 5;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  TransportResult<int> bad = TransportError::of(K::RateLimited);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), K::RateLimited);
  // With no value to carry, a default-constructed void result stands for success.
  TransportResult<void> done;
  EXPECT_TRUE(done.ok());
  TransportResult<void> failed = TransportError::local("x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "local: x");
}

}  // namespace transport_error_test
}  // namespace korvel::cloud
