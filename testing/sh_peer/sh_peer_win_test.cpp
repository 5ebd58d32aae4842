// The tests' sh.exe, and the real git.exe's local transports through it.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/support/child_process.h"
#include "testing/support/child_role.h"
#include "testing/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using korvel::testing::ChildResult;
using korvel::testing::ChildStart;
using korvel::testing::run_child;

// An empty argument still gives a line of its own, so a test can tell an empty word from no word
// at all.
int print_args(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    std::fwrite(arg.data(), 1, arg.size(), stdout);
    std::fputc('\n', stdout);
  }
  return 0;
}

// A missing or non-numeric argument makes at() or stoi throw instead of passing for a status.
int exit_with(const std::vector<std::string>& args) { return std::stoi(args.at(0)); }

// Runs during static initialisation; the second role is registered only if the first one was
// accepted, so one flag covers both.
const bool registered = korvel::testing::register_child_role("sh-peer-args", print_args) &&
                        korvel::testing::register_child_role("sh-peer-exit", exit_with);

// A program as a process started by this one finds it.
fs::path on_search_path(const wchar_t* name) {
  std::wstring found(MAX_PATH, L'\0');
  const DWORD n = ::SearchPathW(nullptr, name, nullptr, MAX_PATH, found.data(), nullptr);
  // SearchPathW returns the length without the final null on success, but the size it needs when
  // the buffer is too small. A result of MAX_PATH or more therefore means nothing usable was
  // written, and the caller gets an empty path as for a program not found.
  if (n == 0 || n >= MAX_PATH) return {};
  found.resize(n);
  return fs::path(found);
}

// u8string() may hold char8_t, which does not convert to std::string, so the bytes are copied over
// one by one.
std::string utf8(const fs::path& p) {
  const auto text = p.u8string();
  return std::string(text.begin(), text.end());
}

// The start of a script that runs this test binary in the role that prints
// its arguments, one a line.
std::string print_args_command() {
  // The single quotes keep the backslashes and blanks of a Windows path as they are when the shell
  // splits the script.
  return "'" + utf8(korvel::testing::own_executable()) + "' --korvel-child sh-peer-args";
}

// The first entry of `after` becomes $0 and "$@" starts at the second, as in `sh -c SCRIPT NAME
// ARG...`.
ChildResult sh(const std::string& script, const std::vector<std::string>& after = {}) {
  const fs::path shell = on_search_path(L"sh.exe");
  EXPECT_FALSE(shell.empty()) << "no sh.exe on the search path";
  ChildStart start{shell, {"-c", script}};
  start.msys2_quoting = true;  // as git starts it
  start.args.insert(start.args.end(), after.begin(), after.end());
  return run_child(start);
}

TEST(ShPeer, RunsOnePlainCommandWithItsWordsSplitAsAShellSplitsThem) {
  ASSERT_TRUE(registered);
  struct Case {
    std::string words;
    std::vector<std::string> positional;  // $0 first
    std::string expected;                 // one argument a line
  };
  // Quoted and bare pieces with no blank between them join into one word: 'it' gives it, \' gives
  // a quote and 's' gives s, so the program gets it's. "$@" leaves out $0 and gives one word for
  // each later argument, even an empty one; with $0 alone it gives no word, hence no output line.
  const std::vector<Case> cases = {
      // git's own form: the pack program and a single-quoted path.
      {R"('C:\Users\a b\origin.git')", {}, "C:\\Users\\a b\\origin.git\n"},
      {R"('it'\''s')", {}, "it's\n"},
      {R"("say \"hi\" \\ \$x" plain\ word)", {}, "say \"hi\" \\ $x\nplain word\n"},
      {R"('' "" end)", {}, "\n\nend\n"},
      {"  \ttabs   and\tspaces  ", {}, "tabs\nand\nspaces\n"},
      {"a#b x~y k=v", {}, "a#b\nx~y\nk=v\n"},
      {"\xc3\xa9'\xc3\xbc'", {}, "\xc3\xa9\xc3\xbc\n"},
      // What git adds when it passes arguments of its own.
      {R"(first "$@")", {"$0", "p 1", "p\"2", ""}, "first\np 1\np\"2\n\n"},
      {R"("$@")", {"$0"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    const ChildResult r = sh(print_args_command() + " " + c.words, c.positional);
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    EXPECT_EQ(r.out, c.expected);
    EXPECT_EQ(r.err, "");
  }
}

// Each tail follows a command that prints its arguments, so empty output shows that the shell
// refused before it started anything.
TEST(ShPeer, RefusesWhatNeedsMoreOfAShellAndRunsNothing) {
  const std::vector<std::string> tails = {
      "| more",    "; echo", "&& echo", "& echo", "> out",  "< in",  "$HOME",
      "${x}",      "`id`",   "$(id)",   "(sub)",  "*.txt",  "?",     "[ab]",
      "# comment", "~/x",    "'open",   "\"open", "\"$x\"", "end\\", "two\nlines"};
  for (const std::string& tail : tails) {
    SCOPED_TRACE(tail);
    const ChildResult r = sh(print_args_command() + " " + tail);
    EXPECT_EQ(r.exit_code, 2u);
    EXPECT_EQ(r.out, "") << "the command ran";
    // rfind from position 0 matches only at the very start, so this checks the prefix of the
    // message.
    EXPECT_EQ(r.err.rfind("sh: ", 0), 0u) << r.err;
  }
  // An assignment counts only before the command word; after it, k=v is an ordinary argument, as
  // the test above expects. It cannot be one of the tails for that reason.
  const ChildResult assignment = sh("X=1 " + print_args_command());
  EXPECT_EQ(assignment.exit_code, 2u);
  EXPECT_EQ(assignment.out, "");
  // Without -c the shell stops at its usage check and never looks at the name.
  const ChildResult no_script = run_child({on_search_path(L"sh.exe"), {"script.sh"}});
  EXPECT_EQ(no_script.exit_code, 2u);
}

TEST(ShPeer, TheCommandsExitStatusIsItsOwnAndAMissingProgramIs127) {
  const std::string exe = "'" + utf8(korvel::testing::own_executable()) + "'";
  EXPECT_EQ(sh(exe + " --korvel-child sh-peer-exit 7").exit_code, 7u);
  EXPECT_EQ(sh(exe + " --korvel-child sh-peer-exit 0").exit_code, 0u);
  const ChildResult missing = sh("korvel-no-such-program 'x'");
  EXPECT_EQ(missing.exit_code, 127u);
  EXPECT_NE(missing.err.find("korvel-no-such-program: not found"), std::string::npos)
      << missing.err;
  // A script without words succeeds before any program is looked up.
  EXPECT_EQ(sh("").exit_code, 0u);
}

class LocalTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    git_ = on_search_path(L"git.exe");
    ASSERT_FALSE(git_.empty()) << "no git.exe on the search path";
  }

  // Runs git in `dir` with an identity of its own, so that commits do not depend on the machine's
  // configuration. A failure is recorded but does not stop the test. Line ends are cut from the
  // output so that object names compare equal; `args` must not be empty.
  std::string git(const fs::path& dir, std::vector<std::string> args) {
    std::vector<std::string> all = {
        "-C", utf8(dir), "-c", "user.name=Korvel Tests", "-c", "user.email=tests@korvel.invalid"};
    all.insert(all.end(), args.begin(), args.end());
    const ChildResult r = run_child({git_, all});
    EXPECT_EQ(r.exit_code, 0u) << "git " << args.front() << ": " << r.err;
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  korvel::testing::TempDir tmp_;
  fs::path git_;
};

// The quote and the blank in the origin's name make git send the shell a word in several pieces,
// for the push as for the clone and the fetch.
TEST_F(LocalTransport, PushCloneAndFetchThroughABareOriginOnThisMachine) {
  const fs::path seed = tmp_ / "seed";
  // A name git must quote for the shell.
  const fs::path origin = tmp_ / "it's origin.git";
  const fs::path work = tmp_ / "work";
  fs::create_directories(seed);
  // -b main fixes the branch name, whatever default git is configured with.
  git(seed, {"init", "-q", "-b", "main"});
  korvel::testing::write_file(seed / "README", "hello\n");
  git(seed, {"add", "README"});
  git(seed, {"commit", "-q", "-m", "first"});
  git(tmp_.path(), {"init", "-q", "--bare", "-b", "main", utf8(origin)});

  git(seed, {"push", "-q", utf8(origin), "main"});  // receive-pack
  EXPECT_EQ(git(origin, {"rev-parse", "main"}), git(seed, {"rev-parse", "HEAD"}));

  git(tmp_.path(), {"clone", "-q", utf8(origin), utf8(work)});  // upload-pack
  EXPECT_EQ(korvel::testing::read_file(work / "README"), "hello\n");
  korvel::testing::write_file(work / "NEXT", "next\n");
  git(work, {"add", "NEXT"});
  git(work, {"commit", "-q", "-m", "second"});
  git(work, {"push", "-q", "origin", "main"});
  const std::string second = git(work, {"rev-parse", "HEAD"});
  EXPECT_EQ(git(origin, {"rev-parse", "main"}), second);

  // Fetching from a path updates no local branch, so the fetched commit is read from FETCH_HEAD.
  git(seed, {"fetch", "-q", utf8(origin), "main"});
  EXPECT_EQ(git(seed, {"rev-parse", "FETCH_HEAD"}), second);
}

}  // namespace
