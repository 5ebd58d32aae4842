#include "agents/core/package_manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "config/config_file.h"
#include "testing/support/temp_dir.h"
#include "testing/support/windows_skip.h"
#include "util/path_text.h"

namespace korvel::agent {
namespace {
namespace package_manifest_t {

namespace fs = std::filesystem;
using korvel::testing::read_file;
using korvel::testing::write_file;
using ::testing::HasSubstr;

class PackageManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir / "pkg" / "bin" / "agent", "#!/bin/sh\n");
    fs::create_directories(dir / "pkg" / "folder");
  }

  fs::path manifest(const std::string& text, const std::string& name = "agent.toml") {
    auto p = dir / "pkg" / name;
    write_file(p, text);
    return p;
  }

  static std::string body(const std::string& version, const std::string& protocol,
                          const std::string& executable) {
    return "version = " + version + "\nprotocol = \"" + protocol + "\"\nexecutable = \"" +
           executable + "\"\n";
  }

  fs::path agent_path() const { return fs::canonical(dir / "pkg" / "bin" / "agent"); }

  korvel::testing::TempDir dir;
};

TEST_F(PackageManifestTest, AcceptsARelativeExecutableBesideTheManifest) {
  auto pkg = load_agent_package_manifest(manifest(body("1", "claude_code", "bin/agent")));
  ASSERT_TRUE(pkg.ok()) << pkg.error().full();
  EXPECT_EQ(pkg->executable, agent_path());
  EXPECT_TRUE(pkg->executable.is_absolute());
  EXPECT_EQ(pkg->protocol, config::AgentKind::ClaudeCode);

  // With forward slashes, which a TOML basic string takes as they are on
  // either system.
  auto absolute =
      load_agent_package_manifest(manifest(body("1", "open_claw", agent_path().generic_string())));
  ASSERT_TRUE(absolute.ok()) << absolute.error().full();
  EXPECT_EQ(absolute->executable, agent_path());
  EXPECT_EQ(absolute->protocol, config::AgentKind::OpenClaw);
}

// The manifest's text names the file in UTF-8 whatever the system's own form
// of a path is.
TEST_F(PackageManifestTest, ANonAsciiExecutableNamesItsFile) {
  for (const std::string relative : {"zoë/agent", "日本/エージェント"}) {
    const fs::path file = dir / "pkg" / util::path_from_utf8(relative);
    write_file(file, "#!/bin/sh\n");
    auto pkg = load_agent_package_manifest(manifest(body("1", "codex", relative)));
    ASSERT_TRUE(pkg.ok()) << relative << ": " << pkg.error().full();
    EXPECT_EQ(pkg->executable, fs::canonical(file)) << relative;
  }
}

TEST_F(PackageManifestTest, RefusalTexts) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {body("1", "codex", "bin/agent") + "extra = 1\n", "parsing agent package manifest"},
      {"version = 1\nprotocol = \"codex\"\n", "parsing agent package manifest"},
      {body("1", "codex", "bin/agent") + "version = 1\n", "parsing agent package manifest"},
      {body("\"1\"", "codex", "bin/agent"), "parsing agent package manifest"},
      {body("-1", "codex", "bin/agent"), "parsing agent package manifest"},
      {body("4294967296", "codex", "bin/agent"), "parsing agent package manifest"},
      {body("1", "openclaw", "bin/agent"), "parsing agent package manifest"},
      {"version = 1\nprotocol = \"codex\"\nexecutable = 5\n", "parsing agent package manifest"},
      {"not toml at all [", "parsing agent package manifest"},
      {body("2", "codex", "bin/agent"), "unsupported agent package manifest version 2; expected 1"},
      {body("0", "codex", "bin/agent"), "unsupported agent package manifest version 0; expected 1"},
      {body("1", "codex", ""), "agent package executable must not be empty"},
      {body("1", "codex", "  "),
       "resolving agent package executable; install the package yourself first"},
      {body("1", "codex", "bin/missing"),
       "resolving agent package executable; install the package yourself first"},
      {body("1", "codex", "folder"), "agent package executable must be a file"},
      {body("1", "codex", "."), "agent package executable must be a file"},
  };
  for (const auto& c : cases) {
    auto r = load_agent_package_manifest(manifest(c.text));
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST_F(PackageManifestTest, CausesNameWhatWentWrong) {
  auto unreadable = load_agent_package_manifest(dir / "pkg" / "none.toml");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().message(), "reading agent package manifest");
  EXPECT_FALSE(unreadable.error().causes().empty());

  auto unknown = load_agent_package_manifest(manifest(body("1", "codex", "bin/agent") + "x = 1\n"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_THAT(unknown.error().full(), HasSubstr("unknown field `x`"));

  auto variant = load_agent_package_manifest(manifest(body("1", "openclaw", "bin/agent")));
  ASSERT_FALSE(variant.ok());
  EXPECT_THAT(variant.error().full(), HasSubstr("unknown variant `openclaw`"));

  auto missing = load_agent_package_manifest(manifest("version = 1\nprotocol = \"grok\"\n"));
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().full(), HasSubstr("missing field `executable`"));
}

// With a bare file name the current directory is the manifest's folder.
TEST_F(PackageManifestTest, BareManifestNameResolvesFromTheCurrentDirectory) {
  manifest(body("1", "grok", "bin/agent"), "bare.toml");
  auto previous = fs::current_path();
  fs::current_path(dir / "pkg");
  auto pkg = load_agent_package_manifest("bare.toml");
  fs::current_path(previous);
  ASSERT_TRUE(pkg.ok()) << pkg.error().full();
  EXPECT_EQ(pkg->executable, agent_path());
}

TEST(ApplyAgentPackage, WritesTheKindsBinaryAndKind) {
  const fs::path exe = "/opt/agent";
  for (auto kind : config::kAllAgentKinds) {
    config::RunnerConfig runner;
    runner.agent.kind = config::AgentKind::Codex;
    auto before = runner;
    ASSERT_TRUE(apply_agent_package({exe, kind}, runner).ok());
    EXPECT_EQ(runner.agent.kind, kind);
    const std::string* binaries[] = {&runner.codex.binary,        &runner.claude_code.binary,
                                     &runner.cursor_agent.binary, &runner.openclaw.binary,
                                     &runner.grok.binary,         &runner.muse_code.binary};
    const std::string* defaults[] = {&before.codex.binary,        &before.claude_code.binary,
                                     &before.cursor_agent.binary, &before.openclaw.binary,
                                     &before.grok.binary,         &before.muse_code.binary};
    for (std::size_t i = 0; i < 6; ++i) {
      bool target = config::kAllAgentKinds[i] == kind;
      EXPECT_EQ(*binaries[i], target ? exe.string() : *defaults[i])
          << config::agent_kind_spelling(kind) << " section " << i;
    }
  }
}

TEST(ApplyAgentPackage, ManagedRunnersAreRefusedWhateverTheProtocol) {
  struct Case {
    void (*set)(config::CodexSection&);
    bool managed;
  } cases[] = {
      {[](config::CodexSection& c) { c.codex_home = "/h"; }, true},
      {[](config::CodexSection& c) { c.path_prepend = "/p"; }, true},
      {[](config::CodexSection& c) { c.model_token_file = "/t"; }, true},
      {[](config::CodexSection& c) {
         c.model_default = "m";
         c.effort_default = "high";
       },
       false},
  };
  for (const auto& c : cases) {
    config::RunnerConfig runner;
    c.set(runner.codex);
    auto before = runner;
    auto r = apply_agent_package({"/opt/agent", config::AgentKind::ClaudeCode}, runner);
    EXPECT_EQ(r.ok(), !c.managed);
    if (c.managed) {
      EXPECT_EQ(r.error().message(),
                "this runner is owned by a managed host; configure its package through that "
                "host instead");
      EXPECT_EQ(runner, before);
    }
  }
}

class UsePackageTest : public PackageManifestTest {
 protected:
  void SetUp() override {
    PackageManifestTest::SetUp();
    auto cfg = config::new_config("https://cloud.test");
    for (const char* name : {"alpha", "beta"}) {
      config::RunnerConfig r;
      r.name = name;
      r.runner_id = util::Uuid::new_v4();
      r.project_slug = "proj";
      r.workspace.working_dir = data.path() / "work" / name;
      cfg.runner.push_back(r);
    }
    ASSERT_TRUE(config::save_config(paths, cfg).ok());
  }

  korvel::testing::TempDir data;
  config::Paths paths{data / "config", data / "data", data / "data" / "runtime"};
};

TEST_F(UsePackageTest, RewritesOneRunnerThroughTheLockedWrite) {
  auto line = use_agent_package("beta", manifest(body("1", "grok", "bin/agent")), paths);
  ASSERT_TRUE(line.ok()) << line.error().full();
  EXPECT_EQ(*line,
            "Agent package configured for beta. No package was installed or started. Restart the "
            "owning daemon when idle to apply the change.");
  auto cfg = config::load_config(paths);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->runner[0].agent.kind, config::AgentKind::Codex);
  EXPECT_EQ(cfg->runner[0].grok.binary, "grok");
  EXPECT_EQ(cfg->runner[1].agent.kind, config::AgentKind::Grok);
  EXPECT_EQ(cfg->runner[1].grok.binary, agent_path().string());
  EXPECT_EQ(cfg->runner[1].codex.binary, "codex");
}

TEST_F(UsePackageTest, FailuresLeaveTheFileAlone) {
  const auto before = read_file(paths.config_dir / "config.toml");
  struct Case {
    std::string runner;
    std::string manifest_text;
    std::string message;
  } cases[] = {
      {"Beta", body("1", "grok", "bin/agent"), "no configured runner named Beta"},
      {"beta", body("2", "grok", "bin/agent"),
       "unsupported agent package manifest version 2; expected 1"},
  };
  for (const auto& c : cases) {
    auto r = use_agent_package(c.runner, manifest(c.manifest_text), paths);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(read_file(paths.config_dir / "config.toml"), before);
  }
}

TEST_F(UsePackageTest, AConfigInvalidAfterTheChangeIsNotWritten) {
  auto cfg = config::load_config(paths);
  ASSERT_TRUE(cfg.ok());
  cfg->runner[0].project_slug.reset();
  ASSERT_TRUE(config::save_config(paths, *cfg).ok());
  const auto before = read_file(paths.config_dir / "config.toml");
  auto r = use_agent_package("beta", manifest(body("1", "grok", "bin/agent")), paths);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "config invalid after mutate_config closure");
  EXPECT_EQ(read_file(paths.config_dir / "config.toml"), before);
}

}  // namespace package_manifest_t
}  // namespace
}  // namespace korvel::agent
