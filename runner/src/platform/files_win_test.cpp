// The Windows half of the folders, files and locks, between real Windows
// processes: the test binary starts itself again for the other side.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/append_file.h"
#include "platform/atomic_file.h"
#include "platform/dirs.h"
#include "platform/file_lock.h"
#include "platform/win_util.h"
#include "testing/support/child_process.h"
#include "testing/support/child_role.h"
#include "testing/support/env.h"
#include "testing/support/same_text.h"
#include "testing/support/temp_dir.h"
#include "util/path_text.h"

namespace korvel::platform {
namespace files_win_test {
namespace fs = std::filesystem;
using korvel::testing::Child;
using korvel::testing::ChildStart;
using korvel::testing::TempDir;

ChildStart role(const std::string& name, const std::vector<std::string>& args) {
  return ChildStart{.program = korvel::testing::own_executable(),
                    .args = korvel::testing::child_role_args(name, args),
                    .keep_stdin_open = true};
}

// Waits for the test's input to end: the test's way of saying "let go".
void wait_for_release() {
  char c = 0;
  DWORD n = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) && n > 0) {
  }
}

void say(const std::string& line) {
  const std::string text = line + "\n";
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &n,
              nullptr);
}

// Holds args[0] open for reading, with the sharing args[1] names ("all" as
// the readers of korvel share, or "read" as a program that denies deletion),
// until the test lets go; then reads it again through the same handle.
int hold_open(const std::vector<std::string>& args) {
  const fs::path path = util::path_from_utf8(args.at(0));
  const DWORD share = args.at(1) == "all" ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE
                                          : FILE_SHARE_READ;
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 2;
  say("open");
  wait_for_release();
  char buffer[256];
  DWORD n = 0;
  ::SetFilePointer(h, 0, nullptr, FILE_BEGIN);
  if (!::ReadFile(h, buffer, sizeof buffer, &n, nullptr)) return 3;
  say(std::string(buffer, n));
  ::CloseHandle(h);
  return 0;
}

// Adds one to the number in args[1], args[2] times, each under the lock on
// args[0]: a read, a pause and a replace, so that writers not kept apart
// would lose each other's additions.
int count_under_lock(const std::vector<std::string>& args) {
  const fs::path lock_path = util::path_from_utf8(args.at(0));
  const fs::path counter = util::path_from_utf8(args.at(1));
  const int times = std::stoi(args.at(2));
  for (int i = 0; i < times; ++i) {
    auto lock = FileLock::open(lock_path);
    if (!lock.ok() || !lock->lock().ok()) return 2;
    auto text = read_whole_file(counter, 64);
    if (!text.ok()) return 3;
    ::Sleep(2);
    if (!write_atomic(counter, std::to_string(std::stoi(*text) + 1)).ok()) return 4;
    lock->unlock();
  }
  return 0;
}

// Takes the lock on args[0], says so, and holds it until ended.
int hold_lock(const std::vector<std::string>& args) {
  auto lock = FileLock::open(util::path_from_utf8(args.at(0)));
  if (!lock.ok() || !lock->lock().ok()) return 2;
  say("locked");
  wait_for_release();
  return 0;
}

const bool kRoles = korvel::testing::register_child_role("hold-open", hold_open) &&
                    korvel::testing::register_child_role("count-under-lock", count_under_lock) &&
                    korvel::testing::register_child_role("hold-lock", hold_lock);

TEST(WinFolders, KnownFoldersAreTheUsersOwn) {
  auto roaming = config_home();
  auto local = data_home();
  ASSERT_TRUE(roaming.ok()) << roaming.error().full();
  ASSERT_TRUE(local.ok()) << local.error().full();
  for (const fs::path& folder : {*roaming, *local}) {
    EXPECT_TRUE(folder.is_absolute()) << folder;
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
  }
  EXPECT_NE(*roaming, *local);
  EXPECT_EQ(roaming->filename(), "Roaming");
  EXPECT_EQ(local->filename(), "Local");
  EXPECT_FALSE(runtime_home().has_value());
}

TEST(WinFolders, TempDirFollowsTmpdirWhenSet) {
  korvel::testing::set_env("TMPDIR", "C:\\scratch\\k");
  EXPECT_EQ(temp_dir(), fs::path("C:\\scratch\\k"));
  korvel::testing::unset_env("TMPDIR");
  const fs::path system = temp_dir();
  EXPECT_TRUE(system.is_absolute()) << system;
  EXPECT_TRUE(fs::is_directory(system)) << system;
}

TEST(WinFolders, CreateDirAllMakesEveryParentAndNamesWhatIsInTheWay) {
  TempDir dir;
  korvel::testing::write_file(dir / "file", "x");
  struct Case {
    fs::path path;
    std::string error;  // empty: made
  };
  const Case cases[] = {
      {dir / "a" / "b" / "c", ""},
      {dir / "a" / "b" / "c", ""},  // again: nothing to do
      {dir / "a" / "b" / "d\\", ""},
      {dir / "file", "(os error 183)"},
      {dir / "file" / "below", "(os error 267)"},
  };
  for (const Case& c : cases) {
    for (Access access : {Access::owner_only, Access::others_read}) {
      Status made = create_dir_all(c.path, access);
      if (c.error.empty()) {
        EXPECT_TRUE(made.ok()) << c.path << ": " << made.error().full();
        EXPECT_TRUE(fs::is_directory(c.path)) << c.path;
      } else {
        ASSERT_FALSE(made.ok()) << c.path;
        EXPECT_TRUE(made.error().message().ends_with(c.error)) << made.error().message();
      }
    }
  }
  EXPECT_TRUE(create_private_dir(dir / "private" / "runtime").ok());
  EXPECT_TRUE(check_own_directory(dir / "private").ok());
  EXPECT_EQ(check_own_directory("relative").error().message(), "relative is not an absolute path");
  EXPECT_TRUE(may_write_in(dir.path()));
  EXPECT_FALSE(may_write_in(dir / "missing"));
}

TEST(WinFolders, FinalPathIsTheStoredFormOfAnExistingPath) {
  TempDir dir;
  fs::create_directories(dir / "Mixed" / "Case");
  auto found = final_path(dir / "mixed" / "CASE");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->filename(), "Case");
  EXPECT_EQ(found->parent_path().filename(), "Mixed");
  EXPECT_FALSE(final_path(dir / "missing").has_value());
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    names.push_back(util::path_to_utf8(e.path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WinAtomicFile, ReplacesWhileAnotherProcessReadsIt) {
  TempDir dir;
  const fs::path target = dir / "config.toml";
  ASSERT_TRUE(write_atomic(target, "old").ok());
  Child reader = Child::start(role("hold-open", {util::path_to_utf8(target), "all"}));
  ASSERT_EQ(reader.read_line(), "open");

  Status saved = write_atomic(target, "new");
  ASSERT_TRUE(saved.ok()) << saved.error().full();
  EXPECT_EQ(korvel::testing::read_file(target), "new");
  EXPECT_FALSE(fs::exists(dir / "config.tmp"));
  // The reader goes on with the contents it opened.
  reader.close_stdin();
  auto done = reader.wait();
  EXPECT_EQ(done.exit_code, 0u) << done.err;
  EXPECT_EQ(done.out, "old\n");
  // Nothing stays once the reader has let go of the old file (wine keeps it
  // aside as "rf….tmp" until then).
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.toml"});
}

TEST(WinAtomicFile, AReaderThatDeniesDeletionKeepsTheOldContents) {
  TempDir dir;
  const fs::path target = dir / "credentials.toml";
  ASSERT_TRUE(write_atomic(target, "old").ok());
  Child reader = Child::start(role("hold-open", {util::path_to_utf8(target), "read"}));
  ASSERT_EQ(reader.read_line(), "open");

  Status saved = write_atomic(target, "new");
  ASSERT_FALSE(saved.ok());
  // Access denied, or (wine's ReplaceFileW) the sharing violation itself.
  const std::string why = saved.error().message();
  EXPECT_TRUE(why.ends_with("(os error 5)") || why.ends_with("(os error 32)")) << why;
  EXPECT_EQ(korvel::testing::read_file(target), "old");
  EXPECT_FALSE(fs::exists(dir / "credentials.tmp")) << "it held the new secret";
}

TEST(WinAtomicFile, TheTemporaryFileIsTheTargetsNameWithTmp) {
  TempDir dir;
  // A temporary file a crashed writer left: truncated and reused.
  korvel::testing::write_file(dir / "config.tmp", "a much longer leftover");
  for (const char* name : {"config.toml", ".hidden", "notes.tmp"}) {
    ASSERT_TRUE(write_atomic(dir / name, "v").ok()) << name;
    EXPECT_EQ(korvel::testing::read_file(dir / name), "v") << name;
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    names.push_back(util::path_to_utf8(e.path().filename()));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "config.toml", "notes.tmp"}));
  auto missing = write_atomic(dir / "missing" / "config.toml", "v");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().message().ends_with("(os error 3)")) << missing.error().message();
}

// Puts a double in the place of the system's ReplaceFileW for one test.
class ReplaceDouble {
 public:
  explicit ReplaceDouble(
      std::function<unsigned long(const fs::path&, const fs::path&)> call) {
    detail::set_replace_call_for_test(std::move(call));
  }
  ~ReplaceDouble() { detail::set_replace_call_for_test(nullptr); }
};

// What a real machine's ReplaceFileW can do on a save's last try, and wine's
// never does: take the target's name away (the old file deleted, or moved
// to a name of the system's) and leave the new file under its temporary name.
// The first replace, on the save's first try, moves nothing (as when the old
// file cannot be removed); a reader holding the target keeps every move in
// between from succeeding, so the last try is the one that fails so.
TEST(WinAtomicFile, AReplaceThatTakesTheTargetAwayIsFinishedByAMove) {
  enum class NewFileHeld { no, sharing_read, sharing_nothing };
  struct Case {
    const char* name;
    unsigned long error;
    NewFileHeld held;
    bool saved;
  } cases[] = {
      {"removed", ERROR_UNABLE_TO_MOVE_REPLACEMENT, NewFileHeld::no, true},
      {"moved aside", ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, NewFileHeld::no, true},
      {"new file held by a reader", ERROR_UNABLE_TO_MOVE_REPLACEMENT, NewFileHeld::sharing_read,
       true},
      {"new file held exclusively", ERROR_UNABLE_TO_MOVE_REPLACEMENT,
       NewFileHeld::sharing_nothing, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = dir / "config.toml";
    const fs::path tmp = dir / "config.tmp";
    ASSERT_TRUE(write_atomic(target, "old").ok());
    Child reader = Child::start(role("hold-open", {util::path_to_utf8(target), "all"}));
    ASSERT_EQ(reader.read_line(), "open");
    int calls = 0;
    win::UniqueHandle holder;
    ReplaceDouble replace([&](const fs::path& to, const fs::path& from) -> unsigned long {
      if (++calls == 1) return ERROR_UNABLE_TO_REMOVE_REPLACED;
      if (!::MoveFileExW(to.c_str(), (dir / "old-aside").c_str(), 0)) return ::GetLastError();
      if (c.held != NewFileHeld::no) {
        const DWORD share = c.held == NewFileHeld::sharing_read ? FILE_SHARE_READ : 0;
        holder = win::UniqueHandle(::CreateFileW(from.c_str(), GENERIC_READ, share, nullptr,
                                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      }
      return c.error;
    });

    Status saved = write_atomic(target, "new");
    holder.reset();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(saved.ok(), c.saved) << (saved.ok() ? "" : saved.error().full());
    if (c.saved) {
      EXPECT_EQ(korvel::testing::read_file(target), "new");
    } else {
      // No file removed while the target is missing: the new contents stay.
      EXPECT_FALSE(fs::exists(target));
      EXPECT_EQ(korvel::testing::read_file(tmp), "new");
    }
    reader.close_stdin();
    EXPECT_EQ(reader.wait().exit_code, 0u);
  }
}

// The read-only attribute is kept as Linux keeps a file's mode: the save
// happens, and the new file is read-only in turn; beside a reader too, where
// the replace is what moves it.
TEST(WinAtomicFile, AReadOnlyTargetIsReplacedAndStaysReadOnly) {
  for (const bool reader_holds_it : {false, true}) {
    SCOPED_TRACE(reader_holds_it ? "beside a reader" : "alone");
    TempDir dir;
    const fs::path target = dir / "config.toml";
    ASSERT_TRUE(write_atomic(target, "old").ok());
    ASSERT_TRUE(::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY));
    std::optional<Child> reader;
    if (reader_holds_it) {
      reader.emplace(Child::start(role("hold-open", {util::path_to_utf8(target), "all"})));
      ASSERT_EQ(reader->read_line(), "open");
    }

    Status saved = write_atomic(target, "new");
    ASSERT_TRUE(saved.ok()) << saved.error().full();
    EXPECT_EQ(korvel::testing::read_file(target), "new");
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(attributes & FILE_ATTRIBUTE_READONLY, 0u);
    if (reader) {
      reader->close_stdin();
      EXPECT_EQ(reader->wait().exit_code, 0u);
    }
    ::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);  // for the folder's removal
  }
}

TEST(WinFileLock, ProcessesRacingForTheLockLoseNothing) {
  TempDir dir;
  const fs::path lock = dir / ".config.lock";
  const fs::path counter = dir / "counter";
  ASSERT_TRUE(write_atomic(counter, "0").ok());
  constexpr int kProcesses = 3;
  constexpr int kEach = 10;
  std::vector<Child> writers;
  for (int p = 0; p < kProcesses; ++p) {
    writers.push_back(Child::start(
        role("count-under-lock",
             {util::path_to_utf8(lock), util::path_to_utf8(counter), std::to_string(kEach)})));
  }
  for (Child& w : writers) {
    auto done = w.wait();
    EXPECT_EQ(done.exit_code, 0u) << done.err;
  }
  EXPECT_EQ(korvel::testing::read_file(counter), std::to_string(kProcesses * kEach));
}

TEST(WinFileLock, AHolderInAnotherProcessExcludesUntilItEnds) {
  TempDir dir;
  const fs::path lock_path = dir / ".config.lock";
  {
    Child holder = Child::start(role("hold-lock", {util::path_to_utf8(lock_path)}));
    ASSERT_EQ(holder.read_line(), "locked");
    auto probe = FileLock::open(lock_path);
    ASSERT_TRUE(probe.ok());
    auto taken = probe->try_lock();
    ASSERT_TRUE(taken.ok());
    EXPECT_FALSE(*taken);
    // Destroying the Child ends the process, and the system drops its lock.
  }
  auto lock = FileLock::open(lock_path);
  ASSERT_TRUE(lock.ok());
  EXPECT_TRUE(lock->lock().ok());
  EXPECT_TRUE(lock->held());
}

TEST(WinAppendFile, TheLogCanBeRenamedWhileOpen) {
  TempDir dir;
  const fs::path log = dir / "korvel.log";
  auto file = AppendFile::open(log);
  ASSERT_TRUE(file.ok()) << file.error().full();
  ASSERT_TRUE(file->append("one\n").ok());
  std::error_code ec;
  fs::rename(log, dir / "korvel.log.1", ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(file->append("two\n").ok());
  EXPECT_TRUE(korvel::testing::same_text(korvel::testing::read_file(dir / "korvel.log.1"), "one\ntwo\n"));
  // Opened again, the file keeps what it holds and appends.
  auto again = AppendFile::open(dir / "korvel.log.1");
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(again->append("three\n").ok());
  EXPECT_TRUE(
      korvel::testing::same_text(korvel::testing::read_file(dir / "korvel.log.1"), "one\ntwo\nthree\n"));
}

}  // namespace files_win_test
}  // namespace korvel::platform
