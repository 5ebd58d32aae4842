/*
 * Tests the credentials record both as bare text, through parsing and rendering, and as a file,
 * through load and save. The fixture supplies paths below a temporary directory, and each test
 * writes the files it needs there. Error messages and rendered text are compared exactly, so a
 * change of wording, key order or quoting shows up here. Within a test the steps build on each
 * other: a file saved or removed early decides what the later loads should report.
 */
#include "config/credentials.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config_file.h"
#include "testing/support/temp_dir.h"
#include "testing/support/windows_skip.h"

namespace korvel::config {
namespace credentials_test {
namespace fs = std::filesystem;
using korvel::testing::read_file;
using korvel::testing::write_file;

constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

std::string without_position(const std::string& message) {
  auto at = message.rfind(" at line ");
  return at == std::string::npos ? message : message.substr(0, at);
}

class CredentialsTest : public ::testing::Test {
 protected:
  korvel::testing::TempDir dir;
  // Built from `dir`, which must stay declared above it because members are initialised in
  // declaration order. Naming these directories does not create them.
  Paths paths{dir / "config", dir / "data", dir / "data" / "runtime"};
};

TEST_F(CredentialsTest, ReadFailures) {
  const std::string id = fmt::format("connection_id = \"{}\"\n", kId);
  const std::string secret = "connection_secret = \"s\"\n";
  const std::string issued = "issued_at = \"2024-05-01T10:00:00Z\"\n";
  // Each document is paired with the first error it must give. The empty one lacks three required
  // fields and reports `connection_id`; `connection_id = 5` lacks the other two as well, yet its
  // wrong type is reported before their absence.
  const std::pair<std::string, std::string> cases[] = {
      {"", "missing field `connection_id`"},
      {id + issued, "missing field `connection_secret`"},
      {id + secret, "missing field `issued_at`"},
      {"connection_id = 5\n", "invalid type: integer `5`, expected a formatted UUID string"},
      {"connection_id = \"1234\"\n",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 4"},
      {id + "connection_secret = 1\n", "invalid type: integer `1`, expected a string"},
      {id + secret + "api_token = []\n", "invalid type: sequence, expected a string"},
      {id + secret + "issued_at = 2024-05-01T10:00:00Z\n",
       "invalid type: datetime `2024-05-01T10:00:00Z`, expected an RFC 3339 formatted date and "
       "time string"},
      {id + secret + "issued_at = \"2024-05-01\"\n", "premature end of input"},
      {id + secret + "issued_at = \"yesterday\"\n", "input contains invalid characters"},
  };
  for (const auto& [doc, message] : cases) {
    // The position is stripped before comparing, so the table does not depend on where in the text
    // a value stands.
    auto parsed = parse_credentials_toml(doc);
    ASSERT_FALSE(parsed.ok()) << doc;
    EXPECT_EQ(without_position(parsed.error().message()), message) << doc;
  }

  // No file has been written yet, so this is the read failure and not a parse failure.
  auto missing = load_credentials(paths);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "reading credentials at " + credentials_toml_path(paths).string());
  EXPECT_FALSE(fs::exists(paths.config_dir));  // loading creates nothing

  // The file can now be read but lacks `issued_at`. The outer message names the path and the field
  // error moves into causes(), which is compared whole, without stripping a position.
  write_file(credentials_toml_path(paths), id + secret);
  auto bad = load_credentials(paths);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "parsing " + credentials_toml_path(paths).string());
  EXPECT_EQ(bad.error().causes(), std::vector<std::string>{"missing field `issued_at`"});
}

TEST_F(CredentialsTest, ReadNormalisesAndSkipsUnknownKeys) {
  // The UUID is given in upper case, the time with an offset and the text with a key the record
  // does not know; none of these is an error.
  auto parsed = parse_credentials_toml(
      "connection_id = \"67E55044-10B1-426F-9247-BB680E5FE0C8\"\n"
      "connection_secret = \"\"\nissued_at = \"2024-05-01T12:00:00.25+02:00\"\n"
      "extra = { a = 1 }\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->connection_id.to_string(), kId);
  EXPECT_EQ(parsed->connection_secret, "");
  EXPECT_FALSE(parsed->connection_name || parsed->api_token);
  // 12:00:00.25 at +02:00 is 10:00:00.25 in UTC, and the fraction is written with three digits, as
  // .250.
  EXPECT_EQ(util::format_rfc3339(parsed->issued_at), "2024-05-01T10:00:00.250Z");
  // Rendering starts from the parsed record, so `extra` is gone. The absent optionals get no line,
  // while the empty secret is still written because that field is required.
  auto text = render_credentials_toml(*parsed);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, fmt::format("connection_id = \"{}\"\nconnection_secret = \"\"\n"
                               "issued_at = \"2024-05-01T10:00:00.250Z\"\n",
                               kId));
}

TEST_F(CredentialsTest, WriteLayout) {
  Credentials c;
  c.connection_id = util::Uuid::parse(kId).value();
  // The double quote inside the secret makes the writer choose a single-quoted TOML string, which
  // needs no escape; the other texts stay double-quoted.
  c.connection_secret = "s3cr\"t";
  c.connection_name = "dev laptop";
  c.api_token = "tok";
  // The second argument is nanoseconds, and the fraction takes the shortest of zero, three, six or
  // nine digits that loses nothing: 1 needs nine, 123000 fits in six as .000123.
  const std::pair<util::Timestamp, std::string> times[] = {
      {util::Timestamp::from_unix(1714557600), "2024-05-01T10:00:00Z"},
      {util::Timestamp::from_unix(1714557600, 1), "2024-05-01T10:00:00.000000001Z"},
      {util::Timestamp::from_unix(1714557600, 123000), "2024-05-01T10:00:00.000123Z"},
  };
  for (const auto& [t, spelled] : times) {
    c.issued_at = t;
    auto text = render_credentials_toml(c);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, fmt::format("connection_id = \"{}\"\nconnection_secret = 's3cr\"t'\n"
                                 "connection_name = \"dev laptop\"\napi_token = \"tok\"\n"
                                 "issued_at = \"{}\"\n",
                                 kId, spelled));
    // Reading the text back must give an equal record, down to the single nanosecond of the second
    // case.
    auto back = parse_credentials_toml(*text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c);
  }
}

TEST_F(CredentialsTest, SaveIsPrivateAndLoadsWithTheConfig) {
  Credentials c;
  c.connection_id = util::Uuid::parse(kId).value();
  c.connection_secret = "secret";
  c.issued_at = util::Timestamp::from_unix(1714557600);
  // An older file with a foreign key is put in place first, to show that saving replaces the
  // content instead of merging with it.
  write_file(credentials_toml_path(paths), "old = 1\n");
  ASSERT_TRUE(save_credentials(paths, c).ok());
#ifndef _WIN32  // a Windows file's access is its descriptor's, which wine does not keep
  // Compared for equality, so a permission bit for group or others fails the test as surely as a
  // missing owner bit.
  EXPECT_EQ(fs::status(credentials_toml_path(paths)).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  EXPECT_EQ(read_file(credentials_toml_path(paths)).find("old"), std::string::npos);

  // Without config.toml the pair fails on the configuration first.
  auto no_config = load_config_and_credentials(paths);
  // The credentials file exists at this point, so the failure can only come from the missing
  // config.toml.
  ASSERT_FALSE(no_config.ok());
  EXPECT_EQ(no_config.error().message(), "reading config at " + config_toml_path(paths).string());

  ASSERT_TRUE(save_config(paths, new_config("u")).ok());
  auto both = load_config_and_credentials(paths);
  ASSERT_TRUE(both.ok()) << both.error().full();
  EXPECT_EQ(both->first, new_config("u"));
  EXPECT_EQ(both->second, c);

  // With the configuration now in place, removing the credentials lets the second load's error
  // come through.
  fs::remove(credentials_toml_path(paths));
  auto no_credentials = load_config_and_credentials(paths);
  ASSERT_FALSE(no_credentials.ok());
  EXPECT_EQ(no_credentials.error().message(),
            "reading credentials at " + credentials_toml_path(paths).string());

  // The byte 0xFF never occurs in UTF-8. The file was removed above, so its absence afterwards
  // shows that the failed save wrote nothing.
  c.api_token = std::string("\xff");
  EXPECT_FALSE(save_credentials(paths, c).ok());
  EXPECT_FALSE(fs::exists(credentials_toml_path(paths)));
}

}  // namespace credentials_test
}  // namespace korvel::config
