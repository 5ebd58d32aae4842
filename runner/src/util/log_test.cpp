/*
 * Checks the logging facade through its public calls: filter directives go in as text, and events
 * are read back either from a CaptureSink or from a temporary file that install() writes to. The
 * output, the rotation state and the environment variables are shared by the whole process, so
 * tests that change the output first create a capture whose destructor puts the earlier output
 * back, and the rotation tests switch rotation off again before they close their file. Time and
 * the operating system's part of a rotation are replaced by lambdas, which makes the rate limit
 * and the file shifts repeatable.
 */
#include "util/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>


#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "util/path_text.h"
#include "util/time.h"
#include "util/uuid.h"
#include "testing/support/env.h"
#include "testing/support/same_text.h"
#include "testing/support/temp_dir.h"

namespace korvel::util::log {
namespace log_test {

constexpr std::string_view kTarget = "korvel::test";

// Names must match whole, apart from ASCII letter case: "warning" is refused although it begins
// with "warn", and empty text is no level.
TEST(LogTest, LevelNames) {
  EXPECT_EQ(parse_level("trace"), Level::kTrace);
  EXPECT_EQ(parse_level("DEBUG"), Level::kDebug);
  EXPECT_EQ(parse_level("Info"), Level::kInfo);
  EXPECT_EQ(parse_level("warn"), Level::kWarn);
  EXPECT_EQ(parse_level("error"), Level::kError);
  EXPECT_EQ(parse_level("warning"), std::nullopt);
  EXPECT_EQ(parse_level(""), std::nullopt);
  EXPECT_EQ(level_name(Level::kWarn), "warn");
}

// Each query runs against a strictly parsed filter, so a case also fails if one of its pieces is
// refused.
TEST(LogTest, FilterDirectives) {
  struct Query {
    Level level;
    std::string_view target;
    bool enabled;
  };
  struct Case {
    std::string directives;
    std::vector<Query> queries;
  };
  // An event passes when its level is at or above the threshold of the longest matching directive.
  // With "korvel=info,korvel::cloud=error", the target korvel::cloud::http matches both, the
  // longer one sets error, and a warning is dropped. The last case covers spacing: pieces are
  // trimmed, the blank one between the commas is skipped, and the text on both sides of `=` is
  // trimmed again.
  const Case cases[] = {
      {"info",
       {{Level::kInfo, "korvel::daemon", true},
        {Level::kError, "x", true},
        {Level::kDebug, "korvel::daemon", false}}},
      {"DEBUG", {{Level::kDebug, "anything", true}, {Level::kTrace, "anything", false}}},
      // Only a target directive: other targets still show errors.
      {"korvel::cloud=debug",
       {{Level::kDebug, "korvel::cloud::http", true},
        {Level::kDebug, "korvel::cloud", true},
        {Level::kWarn, "korvel::daemon", false},
        {Level::kError, "korvel::daemon", true}}},
      {"warn,korvel::cloud=trace",
       {{Level::kInfo, "korvel::daemon::supervisor", false},
        {Level::kWarn, "korvel::daemon::supervisor", true},
        {Level::kTrace, "korvel::cloud::http", true}}},
      // The longest matching prefix decides, whatever the order.
      {"korvel=info,korvel::cloud=error",
       {{Level::kWarn, "korvel::cloud::http", false},
        {Level::kInfo, "korvel::daemon", true},
        {Level::kDebug, "korvel::daemon", false}}},
      {"korvel::cloud=error,korvel=info",
       {{Level::kWarn, "korvel::cloud::http", false}, {Level::kInfo, "korvel::daemon", true}}},
      // Matching is by text prefix.
      {"korvel::work=debug", {{Level::kDebug, "korvel::workspace::pool", true}}},
      // Later directives replace earlier ones for the same target.
      {"info,debug", {{Level::kDebug, "x", true}}},
      {"korvel=debug,korvel=warn", {{Level::kInfo, "korvel::x", false}}},
      {" debug , ,korvel::git = warn ", {{Level::kDebug, "korvel::cloud", true}}},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.directives);
    // Stops here on a refused text, because the queries below dereference the result.
    ASSERT_TRUE(f.ok()) << c.directives << ": " << f.error().message();
    for (const auto& q : c.queries) {
      EXPECT_EQ(f->enabled(q.level, q.target), q.enabled)
          << c.directives << " / " << level_name(q.level) << " " << q.target;
    }
  }
}

// The probe shows which threshold is left once the bad pieces are gone, and the message shows the
// reason for each skipped piece.
TEST(LogTest, LenientParsingSkipsBadPieces) {
  struct Case {
    std::string directives;
    std::vector<std::string> ignored;
    Level probe;
    bool probe_enabled;
  };
  // A skipped piece leaves no trace in the filter. After "korvel cloud=debug" is dropped no bare
  // level remains, so the threshold falls back to error and the warn probe is refused. In
  // "=debug,warn" the second piece still counts, which is why info is off. Empty text has no
  // pieces, so nothing is reported and again only errors pass.
  const Case cases[] = {
      {"bogus,info",
       {"ignoring `bogus`: unknown level `bogus` (expected trace, debug, info, warn or error)"},
       Level::kInfo,
       true},
      {"=debug,warn", {"ignoring `=debug`: missing target before `=`"}, Level::kInfo, false},
      {"korvel cloud=debug",
       {"ignoring `korvel cloud=debug`: invalid target `korvel cloud`"},
       Level::kWarn,
       false},
      {"korvel::cloud=loud,debug",
       {"ignoring `korvel::cloud=loud`: unknown level `loud` (expected trace, debug, info, warn or "
        "error)"},
       Level::kDebug,
       true},
      {"korvel::cloud",
       {"ignoring `korvel::cloud`: unknown level `korvel::cloud` (expected "
        "trace, debug, info, warn or error)"},
       Level::kError,
       true},
      {"", {}, Level::kWarn, false},
  };
  for (const auto& c : cases) {
    Filter::Lenient r = Filter::parse_lenient(c.directives);
    EXPECT_EQ(r.ignored, c.ignored) << c.directives;
    EXPECT_EQ(r.filter.enabled(c.probe, "korvel::daemon"), c.probe_enabled) << c.directives;
  }
}

// One bad piece rejects the whole text, even after a valid one. Text without any non-blank piece
// is an error too; resolve_filter relies on that to treat an empty variable as no filter.
TEST(LogTest, StrictParsingRefusesAnyBadPiece) {
  EXPECT_FALSE(Filter::parse("info,bogus").ok());
  EXPECT_FALSE(Filter::parse("").ok());
  EXPECT_FALSE(Filter::parse(" , ").ok());
  // The target `x` is accepted first, then the empty text after `=` is looked up as a level, hence
  // the empty backquotes.
  EXPECT_EQ(Filter::parse("x=").error().message(),
            "unknown level `` (expected trace, debug, info, warn or error)");
}

TEST(LogTest, EnvironmentFilterWinsOnlyWhenValid) {
  struct Case {
    std::string option;
    std::optional<std::string> env;
    bool debug_enabled;
    std::size_t ignored;
  };
  // A variable that fails strict parsing is dropped whole: "info,bogus" does not leave info
  // behind, and the option's debug applies. Its bad pieces are not reported either, since
  // `ignored` holds only those of the option; that makes the count 0 there and 1 for
  // "bogus,debug". The last value is not valid UTF-8 and is passed over before any parsing.
  const Case cases[] = {
      {"info", std::nullopt, false, 0}, {"info", "debug", true, 0},   {"debug", "info", false, 0},
      {"debug", "info,bogus", true, 0}, {"bogus,debug", "", true, 1}, {"debug", "\xFF", true, 0},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> env;
    // The view points into the string held by `cases`, which outlives the call.
    if (c.env) env = *c.env;
    Filter::Lenient r = resolve_filter(c.option, env);
    EXPECT_EQ(r.filter.enabled(Level::kDebug, "korvel"), c.debug_enabled) << c.option;
    EXPECT_EQ(r.ignored.size(), c.ignored) << c.option;
  }
}

// The default capture filter is trace, so the debug event for another target is recorded too.
TEST(LogTest, CaptureRecordsEventsWithFields) {
  CaptureSink capture;
  const Uuid runner = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  // Values become text when the Field is built, so the record holds strings whatever type was
  // passed.
  info(kTarget, "runner connected",
       {{"runner", runner},
        {"attempt", 3},
        {"ok", true},
        {"name", std::string("alpha")},
        {"at", Timestamp::from_unix(0)}});
  // An Error is rendered with its chain, the outer context first: "posting run event: timed out".
  warn(kTarget, "post failed", {{"error", Error("timed out").context("posting run event")}});
  debug("korvel::other", "no fields");

  // This is a copy taken under the sink's lock; clear() further down does not touch it.
  auto records = capture.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].level, Level::kInfo);
  EXPECT_EQ(records[0].target, kTarget);
  EXPECT_EQ(records[0].message, "runner connected");
  EXPECT_EQ(records[0].field("runner"), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(records[0].field("attempt"), "3");
  EXPECT_EQ(records[0].field("missing"), std::nullopt);
  EXPECT_EQ(records[1].field("error"), "posting run event: timed out");
  // Only the error value is quoted, because it contains spaces. The colons in the time stamp do
  // not call for quotes.
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "INFO korvel::test: runner connected runner=67e55044-10b1-426f-9247-bb680e5fe0c8 "
                "attempt=3 ok=true name=alpha at=1970-01-01T00:00:00Z",
                R"(WARN korvel::test: post failed error="posting run event: timed out")",
                "DEBUG korvel::other: no fields"}));
  EXPECT_TRUE(capture.contains("attempt=3"));
  capture.clear();
  EXPECT_TRUE(capture.records().empty());
  EXPECT_FALSE(capture.contains("attempt=3"));
}

// A value stays bare only if it is non-empty valid UTF-8 without quotes, backslashes, `=`, white
// space or control characters. The no-break space counts as white space and forces quotes, yet is
// printed as it is, while the invalid byte is shown as an escape. The accented letter alone needs
// no quotes.
TEST(LogTest, FieldValuesThatCouldBeMisreadAreQuoted) {
  CaptureSink capture;
  // The literal for "nbsp" is split because a hex escape takes every hex digit that follows it,
  // and would swallow the `b`.
  info(kTarget, "m",
       {{"empty", ""},
        {"space", "/a b"},
        {"eq", "a=b"},
        {"quote", "say \"x\""},
        {"nl", "a\nb"},
        {"nbsp",
         "a\xC2\xA0"
         "b"},
        {"bad", "\xFF"},
        {"path", "C:\\x"},
        {"plain", "h\xC3\xA9"}});
  EXPECT_EQ(capture.lines().at(0),
            R"(INFO korvel::test: m empty="" space="/a b" eq="a=b" quote="say \"x\"" nl="a\nb" )"
            "nbsp=\"a\xC2\xA0"
            "b\" bad=\"\\xFF\" path=\"C:\\\\x\" plain=h\xC3\xA9");
}

// Creating a sink swaps it in as the process-wide output and keeps the earlier one, so sinks must
// be destroyed in reverse order of creation. The inner filter names one target only, so others
// fall back to error and the trace for korvel::elsewhere is dropped.
TEST(LogTest, CaptureAppliesItsFilterAndNests) {
  CaptureSink outer{Filter(Level::kWarn)};
  info(kTarget, "dropped");
  EXPECT_FALSE(enabled(Level::kInfo, kTarget));
  EXPECT_TRUE(enabled(Level::kWarn, kTarget));
  warn(kTarget, "kept");
  {
    CaptureSink inner(*Filter::parse("korvel::test=trace"));
    trace(kTarget, "inner");
    trace("korvel::elsewhere", "filtered");
    EXPECT_EQ(inner.lines(), std::vector<std::string>{"TRACE korvel::test: inner"});
  }
  error(kTarget, "after inner");
  EXPECT_EQ(outer.lines(), (std::vector<std::string>{"WARN korvel::test: kept",
                                                     "ERROR korvel::test: after inner"}));
}

// Four threads with 250 events each must give 1000 records; the sink's mutex guards the appends.
TEST(LogTest, ConcurrentWritersLoseNothing) {
  CaptureSink capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 250; ++i) info(kTarget, "tick", {{"thread", t}, {"i", i}});
    });
  }
  // All writers are joined before the records are counted and before the capture goes out of
  // scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(capture.records().size(), 1000u);
}

std::string read_all(std::FILE* f) {
  // The stream was last written to, and C requires a flush or a repositioning before it may be
  // read.
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  return out;
}

// Drops the colour sequences (ESC [ ... m).
std::string strip_colour(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      // Jumps to the closing `m`, and the loop's own increment then steps past it: in "\x1b[33mW"
      // the index goes from 0 to 4, and 5 is the `W`.
      i = text.find('m', i);
      // An unfinished sequence ends the copy. Without the break the increment would wrap npos
      // round to 0 and the loop would start over.
      if (i == std::string::npos) break;
      continue;
    }
    out += text[i];
  }
  return out;
}

// "<UTC time with microseconds>Z  WARN korvel::test: disk low free=12\n"
void expect_layout(const std::string& line) {
  // The stamp takes 27 characters: 10 for the date, 1 for `T`, 8 for the time, then the point at
  // index 19, six digits and `Z` at index 26. The check comes first because the indexing below
  // needs that length.
  ASSERT_GE(line.size(), 27u) << line;
  const std::string stamp = line.substr(0, 27);
  EXPECT_TRUE(parse_rfc3339(stamp).ok()) << line;
  EXPECT_EQ(stamp[19], '.') << line;
  EXPECT_EQ(stamp[26], 'Z') << line;
  // Two spaces come before WARN: one from the pattern, one from padding the level to five
  // characters.
  EXPECT_EQ(line.substr(27), "  WARN korvel::test: disk low free=12\n") << line;
}

TEST(LogTest, WrittenLineLayoutWithAndWithoutColour) {
  // The guard restores whatever output was installed before this test.
  CaptureSink guard;
  {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    install(Filter(Level::kInfo), /*colour=*/false, f);
    debug(kTarget, "filtered out");
    warn(kTarget, "disk low", {{"free", 12}});
    const std::string text = read_all(f);
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    expect_layout(text);
    std::fclose(f);
  }
  {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    install(Filter(Level::kInfo), /*colour=*/true, f);
    warn(kTarget, "disk low", {{"free", 12}});
    const std::string text = read_all(f);
    EXPECT_NE(text.find("\x1b["), std::string::npos) << text;
    // Colour codes surround the level only, so once they are removed the layout must equal the
    // uncoloured one.
    expect_layout(strip_colour(text));
    // Nothing more may be written to the file once it is closed.
    install(Filter(Level::kInfo), false, stderr);
    std::fclose(f);
  }
}

// Text from outside reaches the message (a cloud reply in "machine poll
// failed: …"); the line written to a file holds none of its control
// characters raw, whichever part of the line they came in.
TEST(LogTest, ControlCharactersOfAMessageAreEscapedInTheWrittenLine) {
  CaptureSink guard;
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  install(Filter(Level::kInfo), /*colour=*/false, f);
  // The literal is broken after \x9B so that the digits of "31m" are not read as part of the hex
  // escape.
  const std::string hostile =
      "HTTP 500: \x1b]0;OWNED\x07\x1b[2J\xC2\x9B"
      "31m\x7f\r\nINFO forged\tend";
  // The same text goes in as message and as field value because the two are escaped by different
  // functions.
  warn(kTarget, "machine poll failed: " + hostile, {{"body", hostile}});
  const std::string text = read_all(f);
  std::fclose(f);
  install(Filter(Level::kInfo), false, stderr);
  // One line; tab is the only control character left as it is.
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  // The last character is left out: it is the line feed the formatter itself adds.
  for (char c : text.substr(0, text.size() - 1)) {
    const auto b = static_cast<unsigned char>(c);
    EXPECT_TRUE(b == '\t' || (b >= 0x20 && b != 0x7F)) << int(b) << " in " << text;
  }
  // U+009B is a control character encoded as two bytes above 0x7F, which the byte check above lets
  // through, so it is looked for separately.
  EXPECT_EQ(text.find("\xC2\x9B"), std::string::npos) << text;
  EXPECT_NE(text.find("machine poll failed: HTTP 500: \\u{1b}]0;OWNED\\u{7}\\u{1b}[2J\\u{9b}31m"
                      "\\u{7f}\\u{d}\\u{a}INFO forged\tend body=\"HTTP 500"),
            std::string::npos)
      << text;
}

// The kept log file is named by UTF-8 text: the files moved aside at a
// rotation are the ones in that folder, whatever the system's own form of a
// path is.
TEST(LogTest, RotationMovesTheFilesOfAFolderWithANonAsciiName) {
  namespace fs = std::filesystem;
  // Both names need more than ASCII, so a path built from the UTF-8 text without conversion could
  // miss the folder.
  for (const char* name : {"zoë", "日本"}) {
    korvel::testing::TempDir dir;
    const fs::path log = dir.path() / path_from_utf8(name) / "daemon.log";
    korvel::testing::write_file(log, "older\n");
    // The suffix is added to a temporary copy; `log` itself stays unchanged.
    korvel::testing::write_file(fs::path(log) += ".1", "oldest\n");
    const StderrFile os{
        [](const std::string&, std::uint64_t& size) {
          // A reported size of 1 with a `max_bytes` of 1 makes the first line rotate: the size is
          // above 0, and adding any line exceeds the limit.
          size = 1;
          return true;
        },
        [](const std::string& path) {
          // Stands in for reopening standard error by creating an empty file. The logged line goes
          // to `f`, so the new log file stays empty.
          korvel::testing::write_file(path_from_utf8(path), "");
          return true;
        }};
    CaptureSink guard;
    std::FILE* f = korvel::testing::scratch_file();
    ASSERT_NE(f, nullptr);
    install(Filter(Level::kInfo), false, f);
    ASSERT_TRUE(rotate_stderr_log(path_to_utf8(log), os, RotationOptions{.max_bytes = 1, .keep = 2}));
    info(kTarget, "a line past the size");
    // With no functions given, the call turns rotation off and returns false. Without it, lines
    // logged by later tests would go on rotating files in this folder.
    EXPECT_FALSE(rotate_stderr_log(path_to_utf8(log), StderrFile{}));
    install(Filter(Level::kInfo), false, stderr);
    std::fclose(f);
    // With `keep` at 2, the former ".1" moves to ".2" and the live file becomes ".1".
    EXPECT_TRUE(korvel::testing::same_text(korvel::testing::read_file(fs::path(log) += ".1"), "older\n"))
        << name;
    EXPECT_TRUE(korvel::testing::same_text(korvel::testing::read_file(fs::path(log) += ".2"), "oldest\n"))
        << name;
    EXPECT_TRUE(korvel::testing::same_text(korvel::testing::read_file(log), "")) << name;
  }
}

// A reader that holds the log file without delete sharing (the C runtime's
// own open on Windows, as Get-Content -Wait's) makes its rename fail: while
// it reads, no try moves an older file or drops the oldest; once it has let
// go, the next line rotates once.
TEST(LogTest, RotationBesideAReaderThatBlocksTheRenameMovesNothing) {
#ifndef _WIN32
  GTEST_SKIP() << "Linux renames a file whatever its readers";
#else
  namespace fs = std::filesystem;
  korvel::testing::TempDir dir;
  const fs::path log = dir.path() / "daemon.log";
  // The lambda returns a path by value, so the result does not refer to the temporary it was built
  // from.
  const auto numbered = [&](int n) { return fs::path(log) += "." + std::to_string(n); };
  korvel::testing::write_file(log, "live\n");
  korvel::testing::write_file(numbered(1), "one\n");
  korvel::testing::write_file(numbered(2), "two\n");
  // The rotation takes plain functions.
  static int reopened;
  // The counter is static, so it has to be cleared in case the test runs more than once in a
  // process.
  reopened = 0;
  const StderrFile os{[](const std::string&, std::uint64_t& size) {
                        size = 1;
                        return true;
                      },
                      [](const std::string& path) {
                        ++reopened;
                        korvel::testing::write_file(path_from_utf8(path), "");
                        return true;
                      }};
  CaptureSink guard;
  std::FILE* f = korvel::testing::scratch_file();
  ASSERT_NE(f, nullptr);
  install(Filter(Level::kInfo), false, f);
  ASSERT_TRUE(rotate_stderr_log(path_to_utf8(log), os, RotationOptions{.max_bytes = 1, .keep = 2}));
  // Held by pointer so that the file can be released in the middle of the test.
  auto reader = std::make_unique<std::ifstream>(log);
  ASSERT_TRUE(reader->is_open());
  // A failed rotation leaves the counted size above the limit, so each of the five lines tries
  // again. Each try gives up once the live file cannot be renamed, before any numbered file is
  // shifted.
  for (int i = 0; i < 5; ++i) info(kTarget, "a line past the size");
  const auto text = [](const fs::path& p) { return korvel::testing::read_file(p); };
  EXPECT_EQ(reopened, 0);
  EXPECT_EQ(text(log), "live\n");
  EXPECT_EQ(text(numbered(1)), "one\n");
  EXPECT_EQ(text(numbered(2)), "two\n");
  reader.reset();
  info(kTarget, "a line once the reader has gone");
  EXPECT_FALSE(rotate_stderr_log(path_to_utf8(log), StderrFile{}));
  install(Filter(Level::kInfo), false, stderr);
  std::fclose(f);
  // The last line makes one full rotation: "two" is dropped, "one" moves to ".2" and "live" to
  // ".1".
  EXPECT_EQ(reopened, 1);
  EXPECT_EQ(text(log), "");
  EXPECT_EQ(text(numbered(1)), "live\n");
  EXPECT_EQ(text(numbered(2)), "one\n");
  // The name used in between must be gone, as the file moved to it has become ".1".
  EXPECT_FALSE(fs::exists(fs::path(log) += ".rotating"));
#endif
}

TEST(LogTest, NoColorNeedsANonEmptyValue) {
  const char* saved = std::getenv("NO_COLOR");
  // The value is copied because changing the environment may invalidate the pointer from getenv.
  std::optional<std::string> restore;
  if (saved) restore = saved;

  korvel::testing::unset_env("NO_COLOR");
  EXPECT_TRUE(colour_from_env());
  korvel::testing::set_env("NO_COLOR", "");
  EXPECT_TRUE(colour_from_env());
  korvel::testing::set_env("NO_COLOR", "1");
  EXPECT_FALSE(colour_from_env());

  if (restore) {
    korvel::testing::set_env("NO_COLOR", restore->c_str());
  } else {
    korvel::testing::unset_env("NO_COLOR");
  }
}

TEST(LogTest, InitLoggingReportsIgnoredPiecesOnceAndWritesToStandardError) {
  CaptureSink guard;
  // A valid filter in this variable would win over the text passed below.
  korvel::testing::unset_env("SPDLOG_LEVEL");
  korvel::testing::set_env("NO_COLOR", "1");
  ::testing::internal::CaptureStderr();
  // A static flag lets only the first call in a process take effect, so no earlier test may call
  // init_logging().
  init_logging("bogus,debug");
  debug("korvel::cli", "resolved runner paths");
  init_logging("error");  // a second set-up is discarded
  debug("korvel::cli", "still debug");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ignoring `bogus`: unknown level `bogus`"), std::string::npos) << err;
  EXPECT_NE(err.find("DEBUG korvel::cli: resolved runner paths\n"), std::string::npos) << err;
  EXPECT_NE(err.find("DEBUG korvel::cli: still debug\n"), std::string::npos) << err;
  korvel::testing::unset_env("NO_COLOR");
}

// A crowd repeating one warning gets one line per interval, with the count
// of those left out.
TEST(LogTest, RateLimitedWarningCountsWhatItLeavesOut) {
  CaptureSink sink;
  auto now = std::chrono::steady_clock::time_point{};
  // The clock reads `now` by reference, so the test moves time by changing the variable.
  RateLimitedWarning warning(kTarget, std::chrono::seconds(60), [&] { return now; });
  // The first call is written and the other 499 are counted. The call at 59 seconds makes 500; at
  // exactly 60 the interval is over, so that call is written with repeated=500.
  for (int i = 0; i < 500; ++i) warning.warn("refusing IPC client", {{"open", 256}});
  now += std::chrono::seconds(59);
  warning.warn("refusing IPC client", {{"open", 256}});
  now += std::chrono::seconds(1);
  warning.warn("refusing IPC client", {{"open", 256}});
  EXPECT_EQ(sink.lines(),
            (std::vector<std::string>{"WARN korvel::test: refusing IPC client open=256",
                                      "WARN korvel::test: refusing IPC client open=256 repeated=500"}));
}

// A log file gets no colour codes, whatever the environment allows.
TEST(LogTest, ColourOnlyOnATerminal) {
  // With the variable unset the environment allows colour, so the refusal can only come from the
  // file not being a terminal.
  korvel::testing::unset_env("NO_COLOR");
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(colour_for(f));
  std::fclose(f);
}

}  // namespace log_test
}  // namespace korvel::util::log
