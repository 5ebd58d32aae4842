/*
 * Exercises key parsing, signature checks and the release named in the trusted comment. Signature
 * files are made on the spot by sign_release with a test key pair, then altered one part at a
 * time, and the expected message shows which check turned each one down. Since verify_signature
 * stops at the first failure, a bad file must be well formed up to the part it is meant to break.
 */
#include "service/signature.h"

#include <gtest/gtest.h>

#include "testing/support/update_signing.h"

namespace korvel::service {
namespace {

using korvel::testing::sign_release;
using korvel::testing::SignOptions;

// A function that returns a value cannot use ASSERT, so a key that fails to parse is recorded as a
// failure and a blank key is returned instead of reading an empty result.
SigningKey test_key() {
  auto key = parse_public_key(korvel::testing::kTestUpdatePublicKey);
  EXPECT_TRUE(key.ok());
  return key.ok() ? *key : SigningKey{};
}

// Replaces line `index` (0-based) of a signature file.
std::string with_line(const std::string& file, std::size_t index, const std::string& line) {
  // Every line, the last included, must end in a line break, because the next start is computed
  // from the one found. An index past the last line throws from at().
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < file.size()) {
    std::size_t end = file.find('\n', at);
    lines.push_back(file.substr(at, end - at));
    at = end + 1;
  }
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(SignatureTest, AcceptsOnlyTheSignedBytesUnderTheTrustedKey) {
  const std::string payload = "#!/bin/sh\necho korvel 9.9.9\n";
  const std::string good = sign_release(payload);
  SignOptions legacy;
  // Signs the payload itself instead of its digest, which gives the "Ed" form next to the default
  // "ED".
  legacy.prehashed = false;
  SignOptions other_key;
  other_key.key_id = "AAAAAAAAAAA=";
  // The "three lines" row starts its backward search before the final line break, so it finds the
  // end of line three and cuts off line four. The "unknown algorithm" row encodes 74 bytes to pass
  // the length check and reach the algorithm check.
  struct Case {
    const char* name;
    std::string payload;
    std::string signature;
    const char* error;  // null: accepted
  } cases[] = {
      {"prehashed", payload, good, nullptr},
      {"legacy", payload, sign_release(payload, legacy), nullptr},
      {"crlf line ends", payload,
       [&] {
         // Rewrites every line end as CRLF. The comment must still verify, which works only if the
         // carriage return is removed before the signed bytes are put together.
         std::string s;
         for (char c : good) s += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return s;
       }(),
       nullptr},
      {"payload changed", payload + " ", good, "signature does not match the file"},
      {"empty payload", "", good, "signature does not match the file"},
      {"another key id", payload, sign_release(payload, other_key),
       "signed with another key than the one this build trusts"},
      {"trusted comment changed", payload, with_line(good, 2, "trusted comment: forged"),
       "trusted comment signature does not match"},
      {"three lines", payload, good.substr(0, good.rfind('\n', good.size() - 2) + 1),
       "malformed signature file"},
      {"signature line not base64", payload, with_line(good, 1, "!!!"), "malformed signature line"},
      {"unknown algorithm", payload,
       with_line(good, 1,
                 korvel::testing::to_b64(
                     reinterpret_cast<const unsigned char*>(std::string(74, 'X').data()), 74)),
       "unsupported signature algorithm"},
      {"empty file", payload, "", "malformed signature file"},
  };
  SigningKey key = test_key();
  for (const auto& c : cases) {
    auto verified = verify_signature(c.payload, c.signature, key);
    if (!c.error) {
      ASSERT_TRUE(verified.ok()) << c.name << ": " << verified.error().full();
      // This is the comment sign_release writes by default, returned without its "trusted comment:
      // " prefix.
      EXPECT_EQ(*verified, "timestamp:0\tfile:korvel") << c.name;
    } else {
      ASSERT_FALSE(verified.ok()) << c.name;
      EXPECT_EQ(verified.error().message(), c.error) << c.name;
    }
  }
}

// "0.1.2" against "0.1.24" shows that versions must match whole and not as a prefix. In the last
// row a space stands where the tab should be, so everything is one version field and the target
// counts as missing.
TEST(SignatureTest, TheTrustedCommentMustNameTheAnnouncedRelease) {
  struct Case {
    const char* comment;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"timestamp:0\tfile:korvel\tversion:0.1.24\ttarget:linux-x86_64", nullptr},
      {"version:0.1.24\ttarget:linux-x86_64", nullptr},
      {"timestamp:0\tfile:korvel", "the signature does not name the release it is for"},
      {"timestamp:0\tversion:0.1.24", "the signature does not name the release it is for"},
      {"timestamp:0\tversion:0.1.2\ttarget:linux-x86_64",
       "the signature is for korvel 0.1.2 (linux-x86_64), not for the announced 0.1.24 "
       "(linux-x86_64)"},
      {"version:0.1.24\ttarget:linux-aarch64",
       "the signature is for korvel 0.1.24 (linux-aarch64), not for the announced 0.1.24 "
       "(linux-x86_64)"},
      {"version:0.1.24 target:linux-x86_64", "the signature does not name the release it is for"},
  };
  for (const auto& c : cases) {
    Status checked = check_signed_release(c.comment, "0.1.24", "linux-x86_64");
    if (!c.error) {
      EXPECT_TRUE(checked.ok()) << c.comment << ": " << checked.error().full();
    } else {
      ASSERT_FALSE(checked.ok()) << c.comment;
      EXPECT_EQ(checked.error().message(), c.error) << c.comment;
    }
  }
}

TEST(SignatureTest, AKeyOfAnotherPairDoesNotVerify) {
  // The release key of the default build: same format, another key.
  auto release_key = parse_public_key("RWRQoXt3nDO2uaEB0eqwNNJaOPcRs0vADgIbAozTX0hap1moxh8V1/zm");
  ASSERT_TRUE(release_key.ok());
  // The payload and its signature belong together, so only the key differs. The message shows that
  // the key id comparison ends the check before the signature is tried.
  auto verified = verify_signature("x", sign_release("x"), *release_key);
  ASSERT_FALSE(verified.ok());
  EXPECT_EQ(verified.error().message(), "signed with another key than the one this build trusts");
}

TEST(SignatureTest, ReadsKeyLinesAndKeyFiles) {
  std::string line(korvel::testing::kTestUpdatePublicKey);
  // Spaces around the key line are accepted, while two key lines are refused instead of the first
  // being picked. Twenty base64 characters hold at most 15 bytes, far short of the 42 a key needs.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {line, true},
      {"untrusted comment: minisign public key\n" + line + "\n", true},
      {"  " + line + "  \n", true},
      {"", false},
      {"untrusted comment: x\n" + line + "\n" + line, false},
      {line.substr(0, 20), false},
      // A secret key file's line is no public key.
      {std::string(korvel::testing::kTestUpdateSecretKey), false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_public_key(c.text).ok(), c.ok) << c.text;
}

// Catches a malformed built-in key at test time, before an update would fail on it.
TEST(SignatureTest, TheDefaultBuildTrustsAKeyThatParses) {
  EXPECT_TRUE(parse_public_key(built_in_update_key()).ok());
}

}  // namespace
}  // namespace korvel::service
