#include "config/mutate.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <thread>

#include "config/config_error.h"
#include "config/config_file.h"
#include "config/credentials.h"
#include "platform/file_lock.h"
#include "testing/support/temp_dir.h"
#include "testing/support/windows_skip.h"
#ifdef _WIN32
#include <windows.h>

#include "testing/support/child_process.h"
#include "testing/support/child_role.h"
#include "util/path_text.h"
#endif

namespace korvel::config {
namespace mutate_test {
namespace fs = std::filesystem;
using korvel::testing::read_file;
using korvel::testing::write_file;

class MutateTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(save_config(paths, new_config("https://cloud.test")).ok()); }

  // Adds work dir `name` after a pause, so that writers that were not kept apart
  // would overwrite each other's additions.
  Result<Config> add_workdir(const std::string& name) {
    return mutate_config(paths, [&name](Config& c) -> Status {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      WorkdirConfig w;
      w.name = name;
      w.path = "/repos/" + name;
      c.workdir.push_back(w);
      return {};
    });
  }

  std::set<std::string> workdir_names() {
    auto config = load_config(paths);
    EXPECT_TRUE(config.ok());
    std::set<std::string> names;
    for (const auto& w : config->workdir) names.insert(w.name);
    return names;
  }

  korvel::testing::TempDir dir;
  Paths paths{dir / "config", dir / "data", dir / "data" / "runtime"};
};

#ifdef _WIN32
Result<Config> add_workdir_to(const Paths& paths, const std::string& name) {
  return mutate_config(paths, [&name](Config& c) -> Status {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    WorkdirConfig w;
    w.name = name;
    w.path = "C:\\repos\\" + name;
    c.workdir.push_back(w);
    return {};
  });
}

// Adds the work dirs "<args[2]>-0" … "<args[2]>-<args[3] - 1>" to the
// configuration in args[0] (data in args[1]), each in a mutate_config of its own.
int add_workdirs(const std::vector<std::string>& args) {
  const Paths paths{util::path_from_utf8(args.at(0)), util::path_from_utf8(args.at(1)),
                    util::path_from_utf8(args.at(1)) / "runtime"};
  int failures = 0;
  for (int i = 0; i < std::stoi(args.at(3)); ++i) {
    if (!add_workdir_to(paths, args.at(2) + "-" + std::to_string(i)).ok()) ++failures;
  }
  return failures == 0 ? 0 : 1;
}

// Holds the configuration lock of args[0] until ended.
int hold_config_lock(const std::vector<std::string>& args) {
  auto lock = platform::FileLock::open(util::path_from_utf8(args.at(0)));
  if (!lock.ok() || !lock->lock().ok()) return 2;
  std::printf("locked\n");
  std::fflush(stdout);
  std::getchar();  // until the test ends the input, or the process
  return 0;
}

// Holds args[0] open for reading as an editor or a viewer does, sharing it
// for reading, writing and deletion ("all") or for reading alone ("read"),
// until the test ends the input; then reads it again through its handle.
int hold_config_open(const std::vector<std::string>& args) {
  const DWORD share = args.at(1) == "all" ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE
                                          : FILE_SHARE_READ;
  HANDLE h = ::CreateFileW(util::path_from_utf8(args.at(0)).c_str(), GENERIC_READ, share, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 2;
  std::printf("open\n");
  std::fflush(stdout);
  std::getchar();
  char buffer[4096];
  DWORD n = 0;
  ::SetFilePointer(h, 0, nullptr, FILE_BEGIN);
  if (!::ReadFile(h, buffer, sizeof buffer, &n, nullptr)) return 3;
  DWORD written = 0;  // as it is: the C runtime's text mode would add carriage returns
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), buffer, n, &written, nullptr);
  ::CloseHandle(h);
  return 0;
}

const bool kRoles = korvel::testing::register_child_role("add-workdirs", add_workdirs) &&
                    korvel::testing::register_child_role("hold-config-lock", hold_config_lock) &&
                    korvel::testing::register_child_role("hold-config-open", hold_config_open);

korvel::testing::ChildStart role(const std::string& name, const std::vector<std::string>& args) {
  return korvel::testing::ChildStart{.program = korvel::testing::own_executable(),
                                     .args = korvel::testing::child_role_args(name, args),
                                     .keep_stdin_open = true};
}
#endif

TEST_F(MutateTest, TwoProcessesAddingAtOnceBothSurvive) {
#ifdef _WIN32
  // Three processes of ten writers' turns each: thirty changes, none lost.
  constexpr int kProcesses = 3;
  constexpr int kEach = 10;
  std::vector<korvel::testing::Child> writers;
  for (int p = 0; p < kProcesses; ++p) {
    writers.push_back(korvel::testing::Child::start(role(
        "add-workdirs", {util::path_to_utf8(paths.config_dir), util::path_to_utf8(paths.data_dir),
                         "p" + std::to_string(p), std::to_string(kEach)})));
  }
  for (auto& w : writers) {
    auto done = w.wait();
    EXPECT_EQ(done.exit_code, 0u) << done.err;
  }
  std::set<std::string> expected;
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kEach; ++i)
      expected.insert("p" + std::to_string(p) + "-" + std::to_string(i));
  }
  EXPECT_EQ(workdir_names(), expected);
#else
  constexpr int kPerProcess = 8;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < kPerProcess; ++i) {
        if (!add_workdir("p" + std::to_string(p) + "-" + std::to_string(i)).ok()) ++failures;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> expected;
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < kPerProcess; ++i) {
      expected.insert("p" + std::to_string(p) + "-" + std::to_string(i));
    }
  }
  EXPECT_EQ(workdir_names(), expected);
#endif
}

TEST_F(MutateTest, ThreadsOfOneProcessExcludeEachOther) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(add_workdir("t" + std::to_string(t) + "-" + std::to_string(i)).ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(workdir_names().size(), 16u);
}

TEST_F(MutateTest, ReturnsTheSavedConfigAndRewritesTheFile) {
  write_file(config_toml_path(paths),
             "# a comment\nversion = 2\n[daemon]\ncloud_url = \"https://cloud.test\"\n");
  auto unchanged = mutate_config(paths, [](Config&) { return Status(); });
  ASSERT_TRUE(unchanged.ok()) << unchanged.error().full();
  EXPECT_EQ(*unchanged, new_config("https://cloud.test"));
  EXPECT_EQ(read_file(config_toml_path(paths)).find("# a comment"), std::string::npos);
}

TEST_F(MutateTest, RefusedChangesWriteNothing) {
  write_file(config_toml_path(paths),
             "# kept\nversion = 2\n[daemon]\ncloud_url = \"https://cloud.test\"\n");
  const std::string before = read_file(config_toml_path(paths));
  const auto mtime = fs::last_write_time(config_toml_path(paths));

  auto failed = mutate_config(paths, [](Config& c) -> Status {
    c.daemon.cloud_url = "changed";
    return Err(Error("change refused").context("while changing"));
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), Error("change refused").context("while changing"));

  auto invalid = mutate_config(paths, [](Config& c) -> Status {
    for (int i = 0; i < 2; ++i) {
      RunnerConfig r;
      r.name = "same";
      r.project_slug = "p";
      r.runner_id = util::Uuid::new_v4();
      r.workspace.working_dir = "/w" + std::to_string(i);
      c.runner.push_back(r);
    }
    return {};
  });
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message(), "config invalid after mutate_config closure");
  EXPECT_EQ(invalid.error().causes(),
            std::vector<std::string>{ConfigError(ConfigError::DuplicateName{"same"}).display()});

  // The change throws: there is no result to check, only what it left behind.
  EXPECT_THROW(
      (void)mutate_config(paths, [](Config&) -> Status { throw std::runtime_error("boom"); }),
      std::runtime_error);

  EXPECT_EQ(read_file(config_toml_path(paths)), before);
  EXPECT_EQ(fs::last_write_time(config_toml_path(paths)), mtime);
  // The throwing change did not leave the lock held.
  auto lock = platform::FileLock::open(config_lock_path(paths));
  ASSERT_TRUE(lock.ok());
  auto taken = lock->try_lock();
  ASSERT_TRUE(taken.ok());
  EXPECT_TRUE(*taken);
}

TEST_F(MutateTest, MissingConfigIsNotCreated) {
  fs::remove(config_toml_path(paths));
  fs::remove_all(paths.config_dir);
  auto result = mutate_config(paths, [](Config&) { return Status(); });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "reading config at " + config_toml_path(paths).string());
  EXPECT_TRUE(fs::exists(config_lock_path(paths)));
  EXPECT_FALSE(fs::exists(config_toml_path(paths)));
}

TEST_F(MutateTest, LockFileContentsAreLeftAlone) {
  write_file(config_lock_path(paths), "someone's notes");
  ASSERT_TRUE(add_workdir("w").ok());
  EXPECT_EQ(read_file(config_lock_path(paths)), "someone's notes");
}

TEST_F(MutateTest, LockHeldByAKilledProcessIsFreed) {
#ifdef _WIN32
  {
    auto holder = korvel::testing::Child::start(
        role("hold-config-lock", {util::path_to_utf8(config_lock_path(paths))}));
    ASSERT_EQ(holder.read_line(), "locked");
    auto probe = platform::FileLock::open(config_lock_path(paths));
    ASSERT_TRUE(probe.ok());
    EXPECT_FALSE(*probe->try_lock());
    // Destroying the Child terminates the process.
  }
  EXPECT_TRUE(add_workdir("after").ok());
  EXPECT_EQ(workdir_names(), std::set<std::string>{"after"});
#else
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto lock = platform::FileLock::open(config_lock_path(paths));
    if (!lock.ok() || !lock->lock().ok()) ::_exit(1);
    (void)!::write(ready[1], "L", 1);
    ::pause();  // holds the lock until killed
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  // While the child lives, the lock is taken.
  auto probe = platform::FileLock::open(config_lock_path(paths));
  ASSERT_TRUE(probe.ok());
  EXPECT_FALSE(*probe->try_lock());
  ::kill(pid, SIGKILL);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_TRUE(add_workdir("after").ok());
  EXPECT_EQ(workdir_names(), std::set<std::string>{"after"});
#endif
}

#ifdef _WIN32
// An editor or a viewer that holds config.toml open, sharing deletion, does
// not keep a command from changing it; one that denies deletion does, and the
// command says so and leaves the file and its folder as they were.
TEST_F(MutateTest, ChangesWhileAnotherProcessHoldsTheFileOpen) {
  const std::string before = read_file(config_toml_path(paths));
  {
    auto viewer = korvel::testing::Child::start(
        role("hold-config-open", {util::path_to_utf8(config_toml_path(paths)), "all"}));
    ASSERT_EQ(viewer.read_line(), "open");
    auto saved = add_workdir("w");
    ASSERT_TRUE(saved.ok()) << saved.error().full();
    EXPECT_EQ(workdir_names(), std::set<std::string>{"w"});
    viewer.close_stdin();
    auto done = viewer.wait();
    EXPECT_EQ(done.exit_code, 0u) << done.err;
    EXPECT_EQ(done.out, before) << "the viewer goes on with what it opened";
  }
  const std::string now = read_file(config_toml_path(paths));
  auto denier = korvel::testing::Child::start(
      role("hold-config-open", {util::path_to_utf8(config_toml_path(paths)), "read"}));
  ASSERT_EQ(denier.read_line(), "open");
  auto refused = add_workdir("x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "writing " + util::path_to_utf8(config_toml_path(paths)));
  const std::string why = refused.error().full();
  // Access denied, or (wine's ReplaceFileW) the sharing violation itself.
  EXPECT_TRUE(why.ends_with("(os error 5)") || why.ends_with("(os error 32)")) << why;
  EXPECT_EQ(read_file(config_toml_path(paths)), now);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(paths.config_dir)) {
    const std::string name = entry.path().filename().string();
    // What wine's ReplaceFileW leaves when it fails: an empty file of its own.
    if (korvel::testing::under_wine() && name.starts_with("rf") && name.ends_with(".tmp") &&
        fs::file_size(entry.path()) == 0)
      continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".config.lock", "config.toml"}));
}
#endif

// Windows PowerShell 5.1 (Set-Content -Encoding UTF8) and Notepad's "UTF-8
// with BOM" write a byte-order mark, and PowerShell line ends of CR LF.
TEST_F(MutateTest, FilesStartingWithAByteOrderMarkLoadAndAreSavedWithout) {
  const std::string bom = "\xEF\xBB\xBF";
  write_file(config_toml_path(paths),
             bom + "version = 2\r\n[daemon]\r\ncloud_url = \"https://cloud.test\"\r\n");
  auto loaded = load_config(paths);
  ASSERT_TRUE(loaded.ok()) << loaded.error().full();
  EXPECT_EQ(*loaded, new_config("https://cloud.test"));
  write_file(credentials_toml_path(paths),
             bom +
                 "connection_id = \"67e55044-10b1-426f-9247-bb680e5fe0c8\"\r\n"
                 "connection_secret = \"\"\r\nissued_at = \"2024-05-06T07:08:09Z\"\r\n");
  auto credentials = load_credentials(paths);
  ASSERT_TRUE(credentials.ok()) << credentials.error().full();
  EXPECT_EQ(credentials->connection_id.to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");

  ASSERT_TRUE(add_workdir("w").ok());
  const std::string saved = read_file(config_toml_path(paths));
  EXPECT_TRUE(saved.starts_with("version = 2\n")) << saved.substr(0, 40);
  EXPECT_EQ(workdir_names(), std::set<std::string>{"w"});
}

// A save keeps what its owner made of the file's mode (read-only stays
// read-only), never what it gave others, and stamps the new file as left
// alone: it appears whole, so the next command need not wait for it.
TEST_F(MutateTest, SavesKeepTheOwnersModeAndStampTheFileAsSettled) {
  KORVEL_SKIP_ON_WINDOWS(korvel::testing::windows_gap::kFileModes);
  const fs::path file = config_toml_path(paths);
  struct Case {
    unsigned given;  // by the user, before the command
    unsigned saved;
  };
  for (const Case c :
       {Case{0444, 0400}, Case{0400, 0400}, Case{0700, 0700}, Case{0640, 0600}, Case{0600, 0600}}) {
    SCOPED_TRACE(fmt::format("{:04o}", c.given));
    fs::permissions(file, fs::perms(c.given));
    // A hand edit just now: the save's stamp never goes back past it.
    fs::last_write_time(file, fs::file_time_type::clock::now());
    const auto edited = fs::last_write_time(file);
    ASSERT_TRUE(add_workdir(fmt::format("w{:o}", c.given)).ok());
    EXPECT_EQ(static_cast<unsigned>(fs::status(file).permissions() & fs::perms::mask), c.saved);
    EXPECT_GT(fs::last_write_time(file), edited);
  }
  // A file left alone is stamped half a second back.
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
  const auto before_save = fs::file_time_type::clock::now();
  ASSERT_TRUE(add_workdir("stamped").ok());
  const auto after_save = fs::file_time_type::clock::now();
  EXPECT_GE(fs::last_write_time(file), before_save - detail::kConfigSettle.quiet);
  EXPECT_LE(fs::last_write_time(file), after_save - detail::kConfigSettle.quiet);
}

// A hand save that lands between the read and the rename is kept: the change
// is made again on it; a file that keeps changing is left as the user made it.
TEST_F(MutateTest, HandSaveDuringTheChangeIsKept) {
  auto hand_save = [this](const std::string& name) {
    Config edited = *load_config(paths);
    WorkdirConfig w;
    w.name = name;
    w.path = "/hand/" + name;
    edited.workdir.push_back(w);
    ASSERT_TRUE(save_config(paths, edited).ok());
  };
  int calls = 0;
  auto once = mutate_config(paths, [&](Config& c) -> Status {
    if (++calls == 1) hand_save("hand");
    WorkdirConfig w;
    w.name = "cmd";
    w.path = "/repos/cmd";
    c.workdir.push_back(w);
    return {};
  });
  ASSERT_TRUE(once.ok()) << once.error().full();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(workdir_names(), (std::set<std::string>{"hand", "cmd"}));

  calls = 0;
  const auto before = [&] { return read_file(config_toml_path(paths)); };
  std::string last_hand_save;
  auto twice = mutate_config(paths, [&](Config&) -> Status {
    hand_save("hand" + std::to_string(++calls));
    last_hand_save = before();
    return {};
  });
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().full(), "config.toml changed while korvel was editing it; try again");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(before(), last_hand_save);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(paths.config_dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".config.lock", "config.toml"}))
      << "no staged copy is left behind";
}

#ifndef _WIN32
// Editors save in one of two ways while a command changes the file: they
// truncate it and write it again in pieces, or they write a new file and
// rename it over. A writer of each kind, as a process of its own, saves once
// per round while mutate_config adds a work dir. A round loses when the file
// afterwards lacks a block of the hand save (a command saved a cut file, or
// its change to the file the editor replaced).
enum class EditorSave {
  kInPlace,         // a block a write, at once, at a random moment
  kByRename,        // a new file renamed over, at a random moment
  kInPlacePausing,  // a block a write with a pause of 50-200 ms after each
                    // of the first three, the commands starting in the first
};

const char* editor_save_name(EditorSave how) {
  switch (how) {
    case EditorSave::kInPlace:
      return "in place";
    case EditorSave::kByRename:
      return "by rename";
    case EditorSave::kInPlacePausing:
      return "in place with pauses";
  }
  return "";
}

struct RaceFigures {
  int rounds = 0;
  int lost = 0;
  int refused = 0;            // a command failed (the file changed twice, or never settled)
  int editor_saved_over = 0;  // the editor's save came last: a command's work dir is gone
  // The rounds run by a command that does not look before it saves, and how
  // many of those lost a hand edit.
  int blind_rounds = 0;
  int blind_lost = 0;
};

struct Race {
  EditorSave how;
  int commands;  // korvel writers beside the editor in each round, each in a thread of its own
  detail::Settle settle;
  int rounds;
  // Every other round is run by a command that reads the file as settled and
  // saves over it whatever it holds by then, as a control: what the race
  // costs a command that does not look, on this machine and at this moment.
  bool with_blind = false;
};

// A round's messages from the editor: its first block is written, it is done.
enum class EditorSays : int { kBegun, kDone };

RaceFigures race_editor(const Paths& paths, const Race& race) {
  const fs::path file = config_toml_path(paths);
  const fs::path swap = paths.config_dir / ".config.toml.swp";
  std::string base = "version = 2\n[daemon]\ncloud_url = \"https://cloud.test\"\n";
  for (int i = 0; i < 8; ++i)
    base += "\n[[workdir]]\nname = \"w" + std::to_string(i) + "\"\npath = \"/repos/w" +
            std::to_string(i) + "\"\n";
  std::vector<std::string> hand;  // what the editor saves in round r
  for (int r = 0; r < race.rounds; ++r)
    hand.push_back(base + "\n[[workdir]]\nname = \"hand" + std::to_string(r) +
                   "\"\npath = \"/hand\"\n");
  auto add_to = [](Config& c, const std::string& name) {
    WorkdirConfig w;
    w.name = name;
    w.path = "/repos/" + name;
    c.workdir.push_back(w);
  };
  auto add = [&](const std::string& name) {
    return detail::mutate_config_settling(paths, race.settle, [&](Config& c) -> Status {
      add_to(c, name);
      return {};
    });
  };
  // The control: the same settled read and change, then a save that does not
  // look at what the file holds now.
  auto add_blind = [&](const std::string& name) -> Result<Config> {
    TRY_ASSIGN(SettledConfig read, load_settled_config(paths, race.settle));
    if (!read.loaded) return Err(Error("config.toml never settled"));
    Config config = std::move(read.loaded->config);
    add_to(config, name);
    TRY(save_config(paths, config));
    return config;
  };
  // The file as it was before each round, stamped as if left alone a while
  // (as korvel's own saves are): the commands wait for no write but the
  // editor's.
  auto reset = [&] {
    write_file(file, base);
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::seconds(10));
  };
  // The moment of a save that does not pause is spread over about twice what
  // a change takes here.
  reset();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) (void)add("warm" + std::to_string(i));
  const auto spread =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
          .count() /
      5;

  int go[2], said[2];
  EXPECT_EQ(::pipe(go), 0);
  EXPECT_EQ(::pipe(said), 0);
  const pid_t editor = ::fork();
  if (editor == 0) {
    ::close(go[1]);
    ::close(said[0]);
    unsigned seed = static_cast<unsigned>(::getpid());
    auto say = [&](EditorSays what) { (void)!::write(said[1], &what, sizeof what); };
    int r = 0;
    while (::read(go[0], &r, sizeof r) == sizeof r) {
      const std::string& text = hand[static_cast<std::size_t>(r)];
      if (race.how == EditorSave::kByRename) {
        ::usleep(static_cast<useconds_t>(rand_r(&seed) % (spread + 1)));
        int fd = ::open(swap.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
          (void)!::write(fd, text.data(), text.size());
          ::close(fd);
          ::rename(swap.c_str(), file.c_str());
        }
        say(EditorSays::kDone);
        continue;
      }
      const bool pausing = race.how == EditorSave::kInPlacePausing;
      if (!pausing) ::usleep(static_cast<useconds_t>(rand_r(&seed) % (spread + 1)));
      int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
      // A block a write, as an editor flushing its buffer line by line; in
      // every other round the first pause falls inside a line.
      int writes = 0;
      for (std::size_t at = 0; fd >= 0 && at < text.size(); ++writes) {
        std::size_t end = text.find("\n\n", at);
        end = end == std::string::npos ? text.size() : end + 1;
        if (pausing && writes == 0 && r % 2 == 1) end = at + 30;
        (void)!::write(fd, text.data() + at, end - at);
        at = end;
        if (pausing && writes == 0) say(EditorSays::kBegun);
        if (pausing && writes < 3) ::usleep(50'000 + rand_r(&seed) % 150'001);
      }
      if (fd >= 0) ::close(fd);
      say(EditorSays::kDone);
    }
    ::_exit(0);
  }
  auto heard = [&](EditorSays expected) {
    EditorSays what = EditorSays::kDone;
    EXPECT_EQ(::read(said[0], &what, sizeof what), static_cast<ssize_t>(sizeof what));
    EXPECT_EQ(what, expected);
  };
  RaceFigures figures;
  unsigned seed = 7;
  for (int r = 0; r < race.rounds; ++r) {
    reset();
    EXPECT_EQ(::write(go[1], &r, sizeof r), static_cast<ssize_t>(sizeof r));
    if (race.how == EditorSave::kInPlacePausing) {
      heard(EditorSays::kBegun);
      ::usleep(rand_r(&seed) % 100'000);  // somewhere in the first pause
    }
    const bool blind = race.with_blind && r % 2 == 1;
    std::vector<Result<Config>> outcomes(static_cast<std::size_t>(race.commands));
    std::vector<std::thread> commands;
    for (int k = 0; k < race.commands; ++k) {
      commands.emplace_back([&, k] {
        const std::string name = "cmd" + std::to_string(r) + "-" + std::to_string(k);
        outcomes[static_cast<std::size_t>(k)] = blind ? add_blind(name) : add(name);
      });
    }
    for (std::thread& t : commands) t.join();
    heard(EditorSays::kDone);
    ++(blind ? figures.blind_rounds : figures.rounds);
    auto after = load_config(paths);
    std::set<std::string> names;
    if (after.ok())
      for (const auto& w : after->workdir) names.insert(w.name);
    bool kept = names.count("hand" + std::to_string(r)) == 1;
    for (int i = 0; i < 8; ++i) kept = kept && names.count("w" + std::to_string(i)) == 1;
    if (!kept) ++(blind ? figures.blind_lost : figures.lost);
    if (blind) continue;
    for (int k = 0; k < race.commands; ++k) {
      const bool saved = outcomes[static_cast<std::size_t>(k)].ok();
      if (!saved) ++figures.refused;
      if (saved && names.count("cmd" + std::to_string(r) + "-" + std::to_string(k)) == 0)
        ++figures.editor_saved_over;
    }
  }
  ::close(go[1]);
  EXPECT_EQ(::waitpid(editor, nullptr, 0), editor);
  for (int fd : {go[0], said[0], said[1]}) ::close(fd);
  return figures;
}

void print_figures(const Race& race, const RaceFigures& f) {
  std::printf(
      "[ figures  ] editor saving %s beside %d command(s): %d of %d rounds lost a hand edit; "
      "the commands refused %d times; the editor saved over a command's change %d times\n",
      editor_save_name(race.how), race.commands, f.lost, f.rounds, f.refused, f.editor_saved_over);
  if (f.blind_rounds > 0)
    std::printf("[ figures  ] a command that did not look lost %d of %d rounds\n", f.blind_lost,
                f.blind_rounds);
}

TEST_F(MutateTest, EditorSavingBesideTheCommandLosesATenthOfWhatASaveThatDoesNotLookLoses) {
  constexpr int kRounds = 500;
  // An editor that saves at once: a short quiet time is enough to see it
  // out, and keeps 500 rounds quick.
  const detail::Settle quick{std::chrono::milliseconds(20), std::chrono::seconds(5)};
  for (EditorSave how : {EditorSave::kInPlace, EditorSave::kByRename}) {
    const Race race{how, 1, quick, 2 * kRounds, true};
    SCOPED_TRACE(editor_save_name(how));
    RaceFigures f = race_editor(paths, race);
    print_figures(race, f);
    // A command that does not look loses every round in which the editor's
    // save lands anywhere between its read and its rename; the command that
    // looks, only those in which it lands between the last look and the
    // rename, or the editor is held up between two of its writes for longer
    // than the quiet time (which the control loses as well). The first is a
    // small part of the second, so the losses are bounded by a share of the
    // control's, measured beside them on the same machine and load: a look
    // skipped, or made before the work it should follow, loses as the
    // control does.
    ASSERT_GE(f.blind_lost, f.blind_rounds / 20)
        << "the editor's saves missed the commands' window: the race shows nothing";
    EXPECT_LE(f.lost, f.blind_lost / 10);
  }
}

// A writer that pauses between its writes (a script, an editor on a slow
// disk) leaves a cut file for a while: the commands wait until it has not
// changed for the quiet time, so none saves a cut file, and none gives up.
// KORVEL_PAUSING_ROUNDS sets the rounds of each kind (a round takes about a
// second).
TEST_F(MutateTest, AWriterThatPausesBetweenItsWritesLosesNothing) {
  const char* rounds_env = std::getenv("KORVEL_PAUSING_ROUNDS");
  const int rounds = rounds_env ? std::atoi(rounds_env) : 6;
  for (int commands : {1, 2}) {
    const Race race{EditorSave::kInPlacePausing, commands, detail::kConfigSettle, rounds, false};
    SCOPED_TRACE(commands);
    RaceFigures f = race_editor(paths, race);
    print_figures(race, f);
    EXPECT_EQ(f.lost, 0);
    EXPECT_EQ(f.refused, 0);
    EXPECT_EQ(f.editor_saved_over, 0);
  }
}
#endif

}  // namespace mutate_test
}  // namespace korvel::config
