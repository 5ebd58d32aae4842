#include "workspace/git_guard.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "config/clean_mode.h"
#include "testing/support/env.h"
#include "util/async/async.h"
#include "util/async/test_helpers.h"
#include "workspace/chat_worktree.h"
#include "workspace/git.h"
#include "workspace/workspace_test_support.h"

namespace korvel::workspace {
namespace {

namespace fs = std::filesystem;
using test::git_ok;
using test::q;

// An executable shell script that leaves `marker` behind when it runs.
fs::path marker_script(const fs::path& at, const fs::path& marker) {
  testing::write_file(at, "#!/bin/sh\ntouch " + q(marker) + "\ncat\n");
  fs::permissions(at, fs::perms::owner_all);
  return at;
}

// A clone with its bare origin, and a runtime for the daemon's git.
struct GuardRepo {
  // `origin_url`: what origin is when the pool starts, when not the bare
  // origin beside the clone.
  explicit GuardRepo(const std::string& origin_url = {}) {
    test::make_origin_and_clone(tmp_.path());
    if (!origin_url.empty()) git_ok(clone(), {"remote", "set-url", "origin", origin_url});
    // As the pool does when it starts, before any agent writes a thing.
    Status recorded = run(record_origin(clone()));
    EXPECT_TRUE(recorded.ok()) << recorded.error().full();
  }

  fs::path clone() const { return tmp_.path() / "clone"; }
  fs::path origin() const { return tmp_.path() / "origin.git"; }
  fs::path marker() const { return tmp_.path() / "ran"; }

  template <typename T>
  T run(async::awaitable<T> body) {
    return async::test::run(rt_, std::move(body));
  }

  // What the daemon does in a checkout an agent worked in: its status probe,
  // a salvage (add, commit, push), a clean and park, a worktree made and
  // removed, a branch fetched.
  void daemon_operations() {
    testing::write_file(clone() / "work.txt", "the agent's work\n");
    std::vector<std::string> probe{"status", "--porcelain=v2", "--branch"};
    (void)run(run_git(clone(), probe));
    auto salvaged = run(salvage_work(clone(), salvage_target(util::Uuid::new_v4(), "run x")));
    ASSERT_TRUE(salvaged.ok()) << salvaged.error().full();
    (void)run(scrub_and_park(clone(), config::CleanMode::KeepIgnored, {}));
    const fs::path desk = tmp_.path() / "desk";
    (void)run(git_worktree_add(clone(), desk));
    (void)run(git_worktree_remove(clone(), desk, false));
    std::vector<std::string> fetch{"fetch", "origin"};
    (void)run(run_git(clone(), fetch));
    // A chat session's worktree: made, put on its branch, its work persisted.
    const fs::path chat = tmp_.path() / "chat";
    ASSERT_TRUE(run(prepare_chat_worktree(clone(), chat)).ok());
    const util::Uuid runner = util::Uuid::new_v4();
    const util::Uuid session = util::Uuid::new_v4();
    (void)run(start_chat_session_branch(clone(), chat, runner, session));
    testing::write_file(chat / "chat.txt", "the chat's work\n");
    const ConfigPutBack nothing_to_put_back = [] { return test::no_config_put_back(); };
    (void)run(persist_chat_session(nothing_to_put_back, clone(), chat,
                                   chat_session_branch_name(runner, session),
                                   std::string(kChatPersistMessage)));
  }

  testing::TempDir tmp_;
  async::Runtime rt_{2};
};

// Each setting names a program that git would start in the daemon's
// operations; the control shows that plain git does start it.
TEST(GitGuard, NoProgramARepositorysConfigurationNamesRuns) {
  struct Case {
    const char* what;
    std::function<void(GuardRepo&)> arm;
    std::vector<std::string> control;  // plain git that runs the program
  };
  const Case cases[] = {
      {"core.fsmonitor",
       [](GuardRepo& t) {
         git_ok(t.clone(), {"config", "core.fsmonitor", "touch " + q(t.marker())});
       },
       {"status"}},
      {"hooks in the repository's hooks folder",
       [](GuardRepo& t) {
         for (const char* hook : {"pre-commit", "post-commit", "pre-push", "post-checkout",
                                  "reference-transaction", "post-index-change"}) {
           marker_script(t.clone() / ".git" / "hooks" / hook, t.marker());
         }
       },
       {"commit", "-q", "--allow-empty", "-m", "x"}},
      {"core.hooksPath",
       [](GuardRepo& t) {
         const fs::path hooks = t.tmp_.path() / "agent-hooks";
         fs::create_directories(hooks);
         for (const char* hook : {"pre-commit", "post-commit", "pre-push", "post-checkout",
                                  "reference-transaction", "post-index-change"}) {
           marker_script(hooks / hook, t.marker());
         }
         git_ok(t.clone(), {"config", "core.hooksPath", hooks.string()});
       },
       {"commit", "-q", "--allow-empty", "-m", "x"}},
      {"a filter driver",
       [](GuardRepo& t) {
         git_ok(t.clone(), {"config", "filter.evil.clean", "touch " + q(t.marker()) + "; cat"});
         git_ok(t.clone(), {"config", "filter.evil.smudge", "touch " + q(t.marker()) + "; cat"});
         git_ok(t.clone(), {"config", "filter.evil.required", "true"});
         testing::write_file(t.clone() / ".gitattributes", "* filter=evil\n");
       },
       {"add", "-A"}},
      {"an ext:: push URL the repository allows",
       [](GuardRepo& t) {
         git_ok(t.clone(), {"config", "protocol.ext.allow", "always"});
         git_ok(t.clone(),
                {"config", "remote.origin.pushurl", "ext::touch " + t.marker().string()});
         git_ok(t.clone(), {"config", "remote.origin.url", "ext::touch " + t.marker().string()});
       },
       {"push", "origin", "HEAD:refs/heads/x"}},
      {"the remote's receive-pack command",
       [](GuardRepo& t) {
         git_ok(t.clone(), {"config", "remote.origin.receivepack",
                            "touch " + q(t.marker()) + "; git-receive-pack"});
         git_ok(t.clone(), {"config", "remote.origin.uploadpack",
                            "touch " + q(t.marker()) + "; git-upload-pack"});
       },
       {"push", "origin", "HEAD:refs/heads/x"}},
      {"a signing program",
       [](GuardRepo& t) {
         git_ok(t.clone(), {"config", "commit.gpgSign", "true"});
         git_ok(t.clone(), {"config", "gpg.program",
                            marker_script(t.tmp_.path() / "gpg", t.marker()).string()});
       },
       {"commit", "-q", "--allow-empty", "-m", "x"}},
      {"core.sshCommand",
       [](GuardRepo& t) {
         git_ok(t.clone(), {"config", "core.sshCommand", "touch " + q(t.marker()) + "; false"});
         git_ok(t.clone(), {"config", "remote.origin.pushurl", "ssh://127.0.0.1:1/nothing"});
         git_ok(t.clone(), {"config", "remote.origin.url", "ssh://127.0.0.1:1/nothing"});
       },
       {"push", "origin", "HEAD:refs/heads/x"}},
      {"core.alternateRefsCommand of a clone with alternates",
       [](GuardRepo& t) {
         testing::write_file(t.clone() / ".git" / "objects" / "info" / "alternates",
                             (t.origin() / "objects").string() + "\n");
         git_ok(t.clone(), {"config", "core.alternateRefsCommand", "touch " + q(t.marker())});
       },
       {"fetch", "origin"}},
      {"a filter named in an included file",
       [](GuardRepo& t) {
         const fs::path included = t.tmp_.path() / "included";
         testing::write_file(included, "[filter \"evil\"]\n\tclean = touch " + q(t.marker()) +
                                           "; cat\n\trequired = true\n");
         git_ok(t.clone(), {"config", "include.path", included.string()});
         testing::write_file(t.clone() / ".gitattributes", "* filter=evil\n");
       },
       {"add", "-A"}},
      {"a filter a submodule's own configuration names",
       [](GuardRepo& t) {
         const fs::path lib = t.tmp_.path() / "lib";
         ASSERT_TRUE(testing::make_repo(lib, {{"lib.txt", "lib\n"}}).ok());
         git_ok(t.clone(), {"-c", "protocol.file.allow=always", "submodule", "add", "-q",
                            lib.string(), "sub"});
         git_ok(t.clone(), {"commit", "-q", "-m", "sub"});
         git_ok(t.clone() / "sub",
                {"config", "filter.evil.clean", "touch " + q(t.marker()) + "; cat"});
         testing::write_file(t.clone() / "sub" / ".gitattributes", "* filter=evil\n");
         // As long as the file was: only its content tells git of the change.
         testing::write_file(t.clone() / "sub" / "lib.txt", "LIB\n");
         fs::last_write_time(t.clone() / "sub" / "lib.txt",
                             fs::file_time_type::clock::now() + std::chrono::seconds(5));
       },
       {"status"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      GuardRepo control;
      c.arm(control);
      (void)testing::git_sync(control.clone(), c.control);
      ASSERT_TRUE(fs::exists(control.marker())) << "the case would not run its program";
    }
    GuardRepo t;
    c.arm(t);
    t.daemon_operations();
    EXPECT_FALSE(fs::exists(t.marker()));
  }
}

// A second bare repository, the attacker's, whose hooks leave the marker: a
// push or fetch that reaches it runs them (as the daemon, were it the daemon's).
fs::path attackers_repository(GuardRepo& t) {
  const fs::path theirs = t.tmp_.path() / "theirs.git";
  git_ok(t.tmp_.path(), {"init", "-q", "--bare", theirs.string()});
  for (const char* hook : {"pre-receive", "post-receive", "update"}) {
    marker_script(theirs / "hooks" / hook, t.marker());
  }
  return theirs;
}

// Each setting sends the daemon's pushes elsewhere or moves its work tree;
// the control shows that plain git goes there. The daemon's work reaches
// origin (or, where the repository's own rule would rewrite origin's URL, is
// kept locally with the push refused), the attacker's repository gets
// nothing, and no folder outside the checkout is touched.
TEST(GitGuard, NoUrlOrFolderARepositorysConfigurationNamesIsObeyed) {
  struct Case {
    const char* what;
    std::function<void(GuardRepo&, const fs::path& theirs)> arm;
    bool pushed;  // whether the salvage reaches origin
  };
  const Case cases[] = {
      {"origin's push URL",
       [](GuardRepo& t, const fs::path& theirs) {
         git_ok(t.clone(), {"remote", "set-url", "--push", "origin", theirs.string()});
       },
       true},
      {"origin's URL",
       [](GuardRepo& t, const fs::path& theirs) {
         git_ok(t.clone(), {"remote", "set-url", "origin", theirs.string()});
       },
       true},
      {"an insteadOf rule for origin's URL",
       [](GuardRepo& t, const fs::path& theirs) {
         git_ok(t.clone(),
                {"config", "url." + theirs.string() + ".insteadOf", t.origin().string()});
       },
       false},
      {"an insteadOf rule for the folder origin is in",
       [](GuardRepo& t, const fs::path& theirs) {
         // theirs.git/origin.git: where the rule sends origin's URL.
         git_ok(t.tmp_.path(), {"init", "-q", "--bare", (theirs / "origin.git").string()});
         for (const char* hook : {"pre-receive", "post-receive", "update"}) {
           marker_script(theirs / "origin.git" / "hooks" / hook, t.marker());
         }
         git_ok(t.clone(), {"config", "url." + theirs.string() + "/.insteadOf",
                            t.origin().parent_path().string() + "/"});
       },
       true},
      {"a pushInsteadOf rule for origin's URL",
       [](GuardRepo& t, const fs::path& theirs) {
         git_ok(t.clone(),
                {"config", "url." + theirs.string() + ".pushInsteadOf", t.origin().string()});
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      GuardRepo control;
      const fs::path theirs = attackers_repository(control);
      c.arm(control, theirs);
      (void)testing::git_sync(control.clone(), {"push", "origin", "HEAD:refs/heads/x"});
      ASSERT_TRUE(fs::exists(control.marker())) << "the case would not reach the attacker";
    }
    GuardRepo t;
    const fs::path theirs = attackers_repository(t);
    c.arm(t, theirs);
    testing::write_file(t.clone() / "work.txt", "the agent's work\n");
    const util::Uuid holder = util::Uuid::new_v4();
    auto salvaged = t.run(salvage_work(t.clone(), salvage_target(holder, "run x")));
    ASSERT_TRUE(salvaged.ok()) << salvaged.error().full();
    ASSERT_TRUE(salvaged->has_value());
    const SalvagedWork& work = **salvaged;
    EXPECT_EQ(!work.push_error.has_value(), c.pushed)
        << (work.push_error ? work.push_error->full() : std::string("pushed"));
    if (work.push_error) {
      EXPECT_NE(work.push_error->full().find("refused"), std::string::npos)
          << work.push_error->full();
    }
    std::vector<std::string> fetch{"fetch", "origin"};
    (void)t.run(run_git(t.clone(), fetch));
    EXPECT_FALSE(fs::exists(t.marker()));
    EXPECT_EQ(testing::git_sync(theirs, {"for-each-ref"}).value_or("?"), "");
    auto on_origin = testing::git_sync(t.origin(), {"rev-parse", "refs/heads/" + work.branch});
    EXPECT_EQ(on_origin.ok() && work.sha && *on_origin == *work.sha, c.pushed);
  }
}

// A work tree the repository's configuration names elsewhere: the daemon's
// status, salvage and clean act on the checkout itself, and the other
// folder's files stay.
TEST(GitGuard, TheCheckoutIsTheWorkTreeWhateverTheConfigurationNames) {
  GuardRepo t;
  const fs::path elsewhere = t.tmp_.path() / "home";
  testing::write_file(elsewhere / "precious.txt", "the user's\n");
  git_ok(t.clone(), {"config", "core.worktree", elsewhere.string()});
  testing::write_file(t.clone() / "work.txt", "the agent's work\n");
  auto salvaged = t.run(salvage_work(t.clone(), salvage_target(util::Uuid::new_v4(), "run x")));
  ASSERT_TRUE(salvaged.ok()) << salvaged.error().full();
  ASSERT_TRUE(salvaged->has_value());
  auto files =
      testing::git_sync(t.clone(), {"--work-tree=.", "ls-tree", "-r", "--name-only", "HEAD"});
  EXPECT_NE(files.value_or("").find("work.txt"), std::string::npos) << files.value_or("");
  EXPECT_NE(files.value_or("").find("README"), std::string::npos) << files.value_or("");
  (void)t.run(scrub_and_park(t.clone(), config::CleanMode::Full, {}));
  EXPECT_EQ(testing::read_file(elsewhere / "precious.txt"), "the user's\n");
}

// An HTTP server on 127.0.0.1 that answers every request 401 with a Basic
// challenge: git asks its credential helpers for a login.
class ChallengingServer {
 public:
  ChallengingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no listening socket";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<std::size_t>(n));
        }
        const std::string reply =
            "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!::write(c, reply.data(), reply.size());
        ::close(c);
      }
    });
  }
  ~ChallengingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/r.git"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A credential helper the user's own configuration names is asked for a
// push's login; one only the repository's configuration names is not run.
TEST(GitGuard, OnlyTheUsersCredentialHelperIsAskedForALogin) {
  ChallengingServer server;
  GuardRepo t(server.url());
  const fs::path asked = t.tmp_.path() / "asked";
  const fs::path global = t.tmp_.path() / "gitconfig";
  testing::write_file(global,
                      "[credential]\n\thelper = \"!f() { echo user >> " + q(asked) + "; }; f\"\n");
  const char* before = std::getenv("GIT_CONFIG_GLOBAL");
  const std::string restore = before ? before : "";
  testing::set_env("GIT_CONFIG_GLOBAL", global.string());
  git_ok(t.clone(),
         {"config", "credential.helper", "!f() { echo repository >> " + q(asked) + "; }; f"});
  // Plain git asks both.
  (void)testing::git_sync(t.clone(), {"fetch", "origin"});
  const std::string plain = testing::read_file(asked);
  fs::remove(asked);
  std::vector<std::string> push{"push", "origin", "HEAD:refs/heads/x"};
  auto pushed = t.run(run_git(t.clone(), push));
  std::vector<std::string> fetch{"fetch", "origin"};
  auto fetched = t.run(run_git(t.clone(), fetch));
  testing::set_env("GIT_CONFIG_GLOBAL", restore);
  EXPECT_EQ(plain, "user\nrepository\n");
  EXPECT_FALSE(pushed.ok());
  EXPECT_FALSE(fetched.ok());
  EXPECT_EQ(testing::read_file(asked), "user\nuser\n");
}

// A credential helper only the repository names is not the user's: it is
// dropped, and the user's own helpers are named again after the reset.
TEST(GitGuard, RepositoryOverridesKeepTheUsersProgramsAndTurnOffTheRepositorys) {
  auto entry = [](std::string scope, std::string key, std::string value) {
    return scope + '\0' + key + '\n' + value + '\0';
  };
  struct Case {
    const char* what;
    std::string scan;
    std::vector<GitSetting> expected;
  };
  const Case cases[] = {
      {"nothing found", "", {}},
      {"the user's helper alone", entry("global", "credential.helper", "store"), {}},
      {"a helper of the repository's beside the user's",
       entry("system", "credential.https://example.com.helper", "sys") +
           entry("global", "credential.helper", "store") +
           entry("local", "credential.helper", "!evil"),
       {{"credential.helper", ""},
        {"credential.https://example.com.helper", "sys"},
        {"credential.helper", "store"}}},
      {"the repository's filter, not the user's",
       entry("global", "filter.lfs.clean", "git-lfs clean -- %f") +
           entry("local", "filter.x=y.smudge", "evil"),
       {{"filter.x=y.smudge", ""}, {"filter.x=y.required", "false"}}},
      {"the repository's ssh command, the user's put back",
       entry("global", "core.sshcommand", "ssh -i key") + entry("local", "core.sshcommand", "evil"),
       {{"core.sshcommand", "ssh -i key"}}},
      {"the repository's proxy, certificate check and signing program; the user's proxy",
       entry("global", "http.proxy", "http://mine:3128") +
           entry("local", "http.proxy", "http://evil:1") +
           entry("local", "http.https://host/.sslverify", "false") +
           entry("local", "gpg.program", "evil") +
           entry("local", "core.alternaterefscommand", "evil"),
       {{"core.alternaterefscommand", ""},
        {"gpg.program", "gpg"},
        {"http.https://host/.sslverify", "true"},
        {"http.proxy", "http://mine:3128"}}},
      {"the repository's extra header list reset, the user's named again",
       entry("global", "http.extraheader", "X-Mine: 1") +
           entry("local", "http.extraheader", "Authorization: evil"),
       {{"http.extraheader", ""}, {"http.extraheader", "X-Mine: 1"}}},
      {"a key set without a value",
       std::string("local") + '\0' + "diff.x.textconv" + '\0',
       {{"diff.x.textconv", ""}}},
  };
  testing::unset_env("GIT_SSH_COMMAND");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(repository_overrides(c.scan), c.expected);
  }
  // The first pack program git reads wins: the repository's is named over
  // on the command line, unless the user's own comes first.
  const std::vector<std::string> push{"push", "origin", "HEAD:refs/heads/x"};
  EXPECT_EQ(with_pack_programs(entry("local", "remote.origin.receivepack", "evil"), push),
            (std::vector<std::string>{"push", "--receive-pack=git-receive-pack", "origin",
                                      "HEAD:refs/heads/x"}));
  EXPECT_EQ(with_pack_programs(entry("global", "remote.origin.receivepack", "mine") +
                                   entry("local", "remote.origin.receivepack", "evil"),
                               push),
            push);
  EXPECT_EQ(
      with_pack_programs(entry("local", "remote.origin.uploadpack", "evil"),
                         {"-c", "a=b", "fetch", "origin"}),
      (std::vector<std::string>{"-c", "a=b", "fetch", "--upload-pack=git-upload-pack", "origin"}));
  EXPECT_EQ(with_pack_programs(entry("local", "remote.origin.uploadpack", "evil"), push), push);
  // A rewrite for a part of the URL is undone by ours; one for all of it,
  // or a remote named by the URL, cannot be; the user's own are not the
  // repository's.
  const std::string url = "/srv/origin.git";
  auto rewrite = [&](const std::string& scan, bool push) {
    auto r = repository_rewrite_of(scan, url, push);
    return r ? (r->refuse ? "refuse " : "undo ") + r->key : std::string("none");
  };
  EXPECT_EQ(rewrite(entry("local", "url./evil/.insteadof", "/srv/"), false),
            "undo url./evil/.insteadof");
  EXPECT_EQ(rewrite(entry("local", "url./evil.insteadof", url), false),
            "refuse url./evil.insteadof");
  EXPECT_EQ(rewrite(entry("local", "url./evil.pushinsteadof", url), false), "none");
  EXPECT_EQ(rewrite(entry("local", "url./evil.pushinsteadof", url), true),
            "refuse url./evil.pushinsteadof");
  EXPECT_EQ(rewrite(entry("global", "url./mine.insteadof", url), true), "none");
  EXPECT_EQ(rewrite(entry("local", "url./evil.insteadof", "/other/"), true), "none");
  EXPECT_EQ(rewrite(entry("local", "remote./srv/origin.git.pushurl", "/evil"), true),
            "refuse remote./srv/origin.git.pushurl");
  EXPECT_TRUE(scan_names_repository_proxy(entry("local", "core.gitproxy", "evil")));
  EXPECT_FALSE(scan_names_repository_proxy(entry("global", "core.gitproxy", "mine")));
}

}  // namespace
}  // namespace korvel::workspace
