#include "desktop/src/managed_runner/managed_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "testing/support/temp_dir.h"

namespace korvel::managed_runner {
namespace {

const AppFolders kFolders{"/app/data", "/opt/korvel"};

TEST(ManagedPathsTest, SlugRule) {
  const std::pair<const char*, bool> cases[] = {
      {"acme-Co_42", true}, {"Zürich", true}, {"東京", true},  {"data", true},
      {"", false},          {"a.b", false},   {"a/b", false},  {"a\\b", false},
      {"a b", false},       {"..", false},    {"a\tb", false}, {"\xff", false},
      {"é\xc3", false},     {"a\nb", false},  {"a+b", false},  {"٣", true},
  };
  for (const auto& [slug, valid] : cases) {
    EXPECT_EQ(is_valid_slug(slug), valid) << slug;
  }
}

// The generic folder of earlier builds is moved to the identifier's folder
// once, and only when everything in it is what this program writes there.
TEST(ManagedPathsTest, TheGenericDataFolderIsAdoptedOnlyWhenItIsOurs) {
  struct Case {
    const char* name;
    std::vector<std::string> generic;  // files (a trailing "/" makes a folder)
    bool target_exists;
    bool moved;
  };
  const Case cases[] = {
      {"ours", {"desktop.lock", "managed/device-id", "webview/", "runtime/"}, false, true},
      {"managed tree only", {"managed/chat/"}, false, true},
      {"another program's", {"desktop.lock", "settings.json"}, false, false},
      {"nothing that marks it", {"webview/"}, false, false},
      {"already moved", {"desktop.lock"}, true, false},
      {"none", {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const std::filesystem::path home = tmp.path(), generic = home / "desktop",
                                target = home / "dev.korvel.Desktop";
    for (const std::string& f : c.generic) {
      std::filesystem::create_directories((generic / f).parent_path());
      if (f.ends_with("/"))
        std::filesystem::create_directories(generic / f);
      else
        testing::write_file(generic / f, "x");
    }
    if (c.target_exists) std::filesystem::create_directories(target);
    std::optional<std::string> line = adopt_generic_app_data_dir(home, target);
    if (c.moved) {
      ASSERT_TRUE(line.has_value());
      EXPECT_EQ(*line, "moved the app data folder " + generic.string() + " to " + target.string());
      EXPECT_FALSE(std::filesystem::exists(generic));
      for (const std::string& f : c.generic) EXPECT_TRUE(std::filesystem::exists(target / f)) << f;
      // Once: a second start finds the new folder and leaves everything be.
      EXPECT_EQ(adopt_generic_app_data_dir(home, target), std::nullopt);
    } else {
      EXPECT_EQ(line, std::nullopt);
      for (const std::string& f : c.generic) EXPECT_TRUE(std::filesystem::exists(generic / f)) << f;
      EXPECT_EQ(std::filesystem::exists(target), c.target_exists);
    }
  }
}

TEST(ManagedPathsTest, WorkspaceLayoutDiffersOnlyInConfigAndData) {
  const ManagedPaths wide = resolve_managed_paths(kFolders);
  EXPECT_EQ(wide.root, "/app/data/managed");
  EXPECT_EQ(wide.data_dir.native(), "/app/data/managed/korvel/data");
  EXPECT_EQ(wide.model_token_file.native(), "/app/data/managed/runtime/model.token");
  EXPECT_EQ(wide.runner, "/opt/korvel/bin/korvel");
  EXPECT_EQ(wide.engine, "/opt/korvel/bin/korvel-agent-engine");

  auto ws = resolve_workspace_paths(kFolders, "acme");
  ASSERT_TRUE(ws.ok());
  EXPECT_EQ(ws->config_dir, "/app/data/managed/korvel/acme");
  EXPECT_EQ(ws->data_dir, "/app/data/managed/korvel/acme/data");
  ManagedPaths same = *ws;
  same.config_dir = wide.config_dir;
  same.data_dir = wide.data_dir;
  EXPECT_EQ(same, wide);

  // The slug "data" lands on the desktop-wide data folder.
  auto data = resolve_workspace_paths(kFolders, "data");
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data->config_dir, wide.data_dir);

  auto endpoint = managed_daemon_socket_path(kFolders, "acme");
  ASSERT_TRUE(endpoint.ok());
  EXPECT_EQ(endpoint->native(), "/app/data/managed/korvel/acme/data/runtime/korvel.sock");

  for (const char* bad : {"", "../x", "a b"}) {
    auto r = managed_daemon_socket_path(kFolders, bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), "Invalid workspace slug");
  }
}

TEST(ManagedPathsTest, PathsReplyHasTheElevenMembersInOrder) {
  auto text = managed_paths_json(resolve_managed_paths(kFolders));
  ASSERT_TRUE(text.ok());
  const auto doc = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"root", "config_dir", "data_dir", "codex_home",
                                            "runtime_dir", "model_token_file", "workdirs",
                                            "chat_dir", "engine", "runner", "bin_dir"}));
  EXPECT_EQ(doc["data_dir"], "/app/data/managed/korvel/data");

  ManagedPaths bad = resolve_managed_paths(kFolders);
  bad.chat_dir = "/app/\xff";
  auto refused = managed_paths_json(bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().full(), "path contains invalid UTF-8 characters");
}

TEST(ManagedPathsTest, CreateDirsMakesTheSixFoldersOnly) {
  testing::TempDir tmp;
  auto paths = resolve_workspace_paths({tmp.path(), tmp / "res"}, "ws");
  ASSERT_TRUE(paths.ok());
  ASSERT_TRUE(create_managed_dirs(*paths).ok());
  for (const auto& dir : {paths->root, paths->config_dir, paths->data_dir, paths->codex_home,
                          paths->runtime_dir, paths->workdirs}) {
    EXPECT_TRUE(std::filesystem::is_directory(dir)) << dir;
  }
  EXPECT_FALSE(std::filesystem::exists(paths->chat_dir));
  EXPECT_FALSE(std::filesystem::exists(tmp / "res"));

  // A file where a folder must go fails with the folder's name.
  testing::TempDir other;
  std::ofstream(other / "managed") << "x";
  auto blocked = resolve_workspace_paths({other.path(), other / "res"}, "ws");
  const Status failed = create_managed_dirs(*blocked);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().full().starts_with("creating " + (other / "managed").string() + ": "))
      << failed.error().full();
}

TEST(ManagedPathsTest, AtomicWriteReplacesWholeAndPrivately) {
  testing::TempDir tmp;
  const auto target = tmp / "runtime" / "model.token";
  ASSERT_TRUE(write_file_atomic(target, "one").ok());
  ASSERT_TRUE(write_file_atomic(target, "second").ok());
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "second");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp / "runtime")) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u) << "a temporary file was left behind";

  const Status rooted = write_file_atomic("/", "x");
  ASSERT_FALSE(rooted.ok());
  EXPECT_EQ(rooted.error().full(), "/ has no parent");
}

}  // namespace
}  // namespace korvel::managed_runner
