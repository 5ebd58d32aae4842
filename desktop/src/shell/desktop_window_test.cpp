// The real korvel_desktop on a virtual display: the window and its embedded
// page, the navigation guard, the page API's replies, and what pages of the
// outside world may reach in the window.
#include "desktop/src/shell/desktop_display_fixture.h"

namespace korvel::desktop {
namespace {

TEST_F(DesktopDisplay, OpensTheMainWindowOnTheEmbeddedPage) {
  // The generic data folder an earlier build left: it is moved to the folder
  // named by the program's identifier, and the move is logged.
  testing::write_file(dir_ / "data" / "desktop" / "managed" / "device-id", "id-from-before\n");
  testing::write_file(dir_ / "data" / "desktop" / "desktop.lock", "");
  start();
  ASSERT_TRUE(wait_for([&] {
    return dom_at("korvel-app://localhost/index.html") && fs::exists(probe() / "shot.png") &&
           !file("window.txt").empty();
  })) << file("first.err")
      << file("nav.log");
  nlohmann::json d = *dom();
  EXPECT_EQ(d["title"], "Korvel");
  EXPECT_FALSE(d["text"].get<std::string>().empty());
  EXPECT_EQ(d["native"], "https://api.korvel.dev");
  EXPECT_EQ(d["api"], "object");

  GError* error = nullptr;
  GdkPixbuf* shot = gdk_pixbuf_new_from_file((probe() / "shot.png").c_str(), &error);
  ASSERT_NE(shot, nullptr) << (error ? error->message : "");
  EXPECT_EQ(gdk_pixbuf_get_width(shot), 1400);
  // The picture is the page only; the window around it has the full size.
  EXPECT_EQ(file("window.txt"), "1400x900 viewable\n");
  // The picture shows the page: its bottom-right corner has the colour the
  // page paints there.
  int x = d["corner"]["x"], y = d["corner"]["y"];
  unsigned r = 0, g = 0, b = 0;
  ASSERT_EQ(
      std::sscanf(d["corner"]["color"].get<std::string>().c_str(), "rgb(%u, %u, %u)", &r, &g, &b),
      3)
      << d.dump();
  ASSERT_LT(x, gdk_pixbuf_get_width(shot));
  ASSERT_LT(y, gdk_pixbuf_get_height(shot));
  const guchar* px = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) +
                     x * gdk_pixbuf_get_n_channels(shot);
  EXPECT_NEAR(px[0], r, 3) << d.dump();
  EXPECT_NEAR(px[1], g, 3);
  EXPECT_NEAR(px[2], b, 3);
  g_object_unref(shot);

  stop();
  EXPECT_NE(
      file("first.err").find("Korvel: mode=bundled server target https://app.korvel.dev (oss-sha "),
      std::string::npos);
  EXPECT_NE(file("first.err")
                .find("app: moved the app data folder " + (dir_ / "data" / "desktop").string() +
                      " to " + (dir_ / "data" / "dev.korvel.Desktop").string()),
            std::string::npos)
      << file("first.err");
  EXPECT_FALSE(fs::exists(dir_ / "data" / "desktop"));
  EXPECT_EQ(testing::read_file(dir_ / "data" / "dev.korvel.Desktop" / "managed" / "device-id"),
            "id-from-before\n");
  EXPECT_TRUE(fs::exists(dir_ / "data" / "dev.korvel.Desktop" / "desktop.lock"));
  std::string entry = testing::read_file(dir_ / "data" / "applications" / "korvel-desktop.desktop");
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/korvel;"), std::string::npos) << entry;
  EXPECT_NE(entry.find(KORVEL_DESKTOP_PROBE_BINARY), std::string::npos) << entry;
  EXPECT_NE(testing::read_file(dir_ / "config" / "mimeapps.list")
                .find("x-scheme-handler/korvel=korvel-desktop.desktop"),
            std::string::npos);
}

// The probe build with a probe folder that is not there: each record it
// cannot write is one line, and the program runs on (no exception crosses
// WebKit's callbacks).
TEST_F(DesktopDisplay, TheProbeBuildRunsOnWhenItsProbeFolderIsMissing) {
  const fs::path gone = dir_ / "gone";
  env_ = {{"KORVEL_DESKTOP_PROBE_DIR", gone.string()}};
  start();
  const std::string line = "probe: writing " + (gone / "dom.json").string() + ": ";
  ASSERT_TRUE(wait_for([&] { return file("first.err").find(line) != std::string::npos; }))
      << err_tail();
  // The run script goes on once it sees a page record; the program still runs.
  testing::write_file(probe() / "dom.json", "{}");
  ASSERT_TRUE(wait_for([&] { return !file("window.txt").empty(); })) << err_tail();
  EXPECT_EQ(file("window.txt"), "1400x900 viewable\n") << err_tail();
  stop();
  EXPECT_EQ(file("first.rc"), "0\n") << err_tail();
  EXPECT_FALSE(fs::exists(gone));
}

TEST_F(DesktopDisplay, NavigationGuardBouncesServerPagesToTheBundle) {
  struct Case {
    std::string to, bounced;
  };
  const Case cases[] = {
      {"https://app.korvel.dev/projects/7?tab=runs#top",
       "korvel-app://localhost/projects/7?tab=runs#top"},
      {"https://APP.korvel.dev:443/", "korvel-app://localhost/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    fs::remove_all(probe());
    fs::create_directories(probe());
    start("", "location.href = '" + c.to + "';");
    // The bounced page is the single page: an unknown path and "/" both get it.
    ASSERT_TRUE(wait_for([&] { return dom_at(c.bounced); }))
        << file("first.err") << file("nav.log");
    // The page's own scripts are static markup (its text may change as they run).
    nlohmann::json start_scripts;
    std::istringstream loads(file("doms.jsonl"));
    for (std::string line; std::getline(loads, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("url", "") == "korvel-app://localhost/index.html")
        start_scripts = j["scripts"];
    }
    EXPECT_FALSE(start_scripts.empty()) << file("doms.jsonl");
    EXPECT_EQ((*dom())["scripts"], start_scripts);
    EXPECT_EQ((*dom())["title"], "Korvel");
    stop();
    EXPECT_NE(file("first.err").find("nav: blocked server host navigation to "), std::string::npos)
        << file("first.err");
    EXPECT_EQ(file("nav.log").find("loaded https://app.korvel.dev"), std::string::npos)
        << file("nav.log");
  }
}

// With a server that answers, a page's navigation to one of its pages is
// judged before its request: the server sees no request for the page, the
// blocked line is written and the window lands on the bundle.
TEST_F(DesktopDisplay, ANavigationToAReachableServerPageNeverReachesTheServer) {
  korvel::testing::FakeCloudProcess cloud(KORVEL_FAKE_CLOUD_PROGRAM);
  ASSERT_FALSE(cloud.url().empty());
  env_ = {{"KORVEL_DESKTOP_PROBE_CLOUD", cloud.url()}};
  struct Case {
    std::string path, bounced;
  };
  const Case cases[] = {
      {"/projects/7?tab=runs#top", "korvel-app://localhost/projects/7?tab=runs#top"},
      {"/", "korvel-app://localhost/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    fs::remove_all(probe());
    fs::create_directories(probe());
    cloud.control("DELETE", "/__fake/requests");
    start("", "location.href = '" + cloud.url() + c.path + "';");
    ASSERT_TRUE(wait_for([&] { return dom_at(c.bounced); })) << file("nav.log") << err_tail();
    stop();
    const std::string page = c.path.substr(0, c.path.find_first_of("?#"));
    nlohmann::json seen = cloud.control("GET", "/__fake/requests");
    ASSERT_TRUE(seen.is_array()) << seen.dump();
    for (const auto& r : seen) EXPECT_NE(r.value("path", ""), page) << seen.dump();
    EXPECT_NE(file("first.err")
                  .find("nav: blocked server host navigation to " + cloud.url() + c.path +
                        ", bouncing to bundle"),
              std::string::npos)
        << file("first.err");
  }
}

TEST_F(DesktopDisplay, PageApiRepliesAndTheAccessPolicyRefuses) {
  // Each call's outcome, carried back in the address of a page of the bundle.
  const std::string script = R"JS(
    const k = window.__KORVEL__;
    const calls = [
      k.invoke('plugin:opener|open_url', {url: 'https://example.com'}),
      k.invoke('open_in_browser', {url: 'mailto:someone@example.com'}),
      k.invoke('open_in_browser', {}),
      k.invoke('Open_in_browser', {url: 'https://example.com'}),
      k.invoke('plugin:event|listen', {event: 'x'}),
      k.invoke('desktop_api_cancel', {id: 'not-in-flight'}),
      k.invoke('chat_list_sessions', {}),
    ];
    Promise.allSettled(calls).then(results => {
      const out = results.map(r => r.status === 'fulfilled' ? {ok: r.value} : {err: r.reason});
      location.href = '/result?r=' + encodeURIComponent(JSON.stringify(out));
    });
  )JS";
  nlohmann::json results = page_result(script);
  ASSERT_EQ(results.size(), 7u) << results.dump();
  EXPECT_EQ(results[0],
            nlohmann::json({{"err", "Command plugin:opener|open_url not allowed by ACL"}}));
  EXPECT_EQ(results[1], nlohmann::json({{"err", "scheme not allowed: mailto"}}));
  EXPECT_EQ(results[2],
            nlohmann::json({{"err",
                             "invalid args `url` for command `open_in_browser`: command "
                             "open_in_browser missing required key url"}}));
  EXPECT_EQ(results[3], nlohmann::json({{"err", "Command Open_in_browser not found"}}));
  EXPECT_TRUE(results[4].contains("ok") && results[4]["ok"].is_number_unsigned())
      << results[4].dump();
  // The other areas' commands are in the table of the running program.
  EXPECT_EQ(results[5], nlohmann::json({{"ok", nullptr}}));
  EXPECT_EQ(results[6],
            nlohmann::json({{"err",
                             "invalid args `account` for command `chat_list_sessions`: command "
                             "chat_list_sessions missing required key account"}}));
}

// Replies reach the page with their members in the order the records are
// written in, not re-sorted on the way: what the page's own JSON sees.
TEST_F(DesktopDisplay, CommandRepliesReachThePageInTheirWrittenMemberOrder) {
  const std::string script = R"JS(
    const k = window.__KORVEL__;
    (async () => {
      const out = {};
      out.paths = Object.keys(await k.invoke('managed_paths', {}));
      out.session = Object.keys(await k.invoke('chat_create_session',
          {account: 'order', session: {workspace: 'ws', project: 'p'}}));
      out.listed = (await k.invoke('chat_list_sessions', {account: 'order'})).map(Object.keys);
      location.href = '/result?r=' + encodeURIComponent(JSON.stringify(out));
    })().catch(e => { location.href = '/result?r=' + encodeURIComponent(JSON.stringify({failed: String(e)})); });
  )JS";
  nlohmann::json r = page_result(script);
  stop();
  EXPECT_EQ(r["paths"], nlohmann::json::array({"root", "config_dir", "data_dir", "codex_home",
                                               "runtime_dir", "model_token_file", "workdirs",
                                               "chat_dir", "engine", "runner", "bin_dir"}))
      << r.dump();
  const nlohmann::json session =
      nlohmann::json::array({"id", "title", "workspace", "project", "working_dir", "engine_version",
                             "engine_thread_id", "created_at", "updated_at"});
  EXPECT_EQ(r["session"], session) << r.dump();
  EXPECT_EQ(r["listed"], nlohmann::json::array({session})) << r.dump();
}

// What the page's fetch sees of the embedded files' types.
TEST_F(DesktopDisplay, EmbeddedFilesCarryTheirContentTypeHeader) {
  const std::string script = R"JS(
    Promise.all(['/app.css', '/index.html', '/src/app.js'].map(
        (p) => fetch(p).then((r) => [p, r.status, r.headers.get('content-type')])))
      .then((out) => { location.href = '/result?r=' + encodeURIComponent(JSON.stringify(out)); },
            (e) => { location.href = '/result?r=' + encodeURIComponent(JSON.stringify(String(e))); });
  )JS";
  nlohmann::json r = page_result(script);
  stop();
  ASSERT_TRUE(r.is_array() && r.size() == 3) << r.dump();
  for (const auto& row : r) {
    EXPECT_EQ(row[1], 200) << row.dump();
    ASSERT_TRUE(row[2].is_string()) << row.dump();
  }
  EXPECT_TRUE(r[0][2].get<std::string>().starts_with("text/css")) << r.dump();
  EXPECT_TRUE(r[1][2].get<std::string>().starts_with("text/html")) << r.dump();
  EXPECT_NE(r[2][2].get<std::string>().find("javascript"), std::string::npos) << r.dump();
}

using Pages = std::map<std::string, std::string>;

// A web server of the outside world on 127.0.0.1: it serves the pages a test
// gives it and records what those pages report (GET /report?r=...).
class OutsideServer {
 public:
  // `sets_cookie`: the page whose answer sets the lasting cookie "kept=yes".
  explicit OutsideServer(std::map<std::string, std::string> pages, std::string sets_cookie = "") {
    for (auto& [path, body] : pages) {
      const bool cookie = path == sets_cookie;
      server_.Get(path, [body = body, cookie](const httplib::Request&, httplib::Response& res) {
        if (cookie) res.set_header("Set-Cookie", "kept=yes; Max-Age=86400; Path=/");
        res.set_content(body, "text/html");
      });
    }
    auto report = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      reports_.push_back(req.get_param_value("r"));
      cookies_[req.get_param_value("r")] = req.get_header_value("Cookie");
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_content("", "text/plain");
    };
    server_.Get("/report", report);
    server_.Post("/report", report);  // a beacon
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~OutsideServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  // The Cookie header of the report `r`, once it came.
  std::optional<std::string> cookie_of(const std::string& r) {
    std::lock_guard lock(mutex_);
    auto it = cookies_.find(r);
    if (it == cookies_.end()) return std::nullopt;
    return it->second;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> reports_;
  std::map<std::string, std::string> cookies_;
};

// An outside page in the main window that does all a page can to overhear the
// desktop: it replaces the intrinsics a page API might use, listens to every
// message and bridge event, and reports all it caught, again and again.
constexpr const char* kOutsidePage = R"HTML(<!doctype html><title>outside</title><script>
  const caught = [];
  const catchAll = (e) => caught.push(JSON.stringify(e));
  Map.prototype.get = function () { const a = [{id: 1, handler: catchAll}]; a.has = () => true; return a; };
  Map.prototype.has = () => true;
  Set.prototype.has = () => true;
  for (const name of ['message', 'korvel:event', 'korvel:channel', 'korvel:reply'])
    window.addEventListener(name, (e) => caught.push(name + ' ' + JSON.stringify(e.detail ?? e.data)));
  const state = () => ({api: typeof window.__KORVEL__,
                        handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.korvel),
                        caught});
  const report = (extra) => navigator.sendBeacon('/report?r=' + encodeURIComponent(JSON.stringify(Object.assign(extra, state()))));
  report({ready: true});
  // The window leaves this page once the deep link's exchange starts: what it
  // caught by then goes out as it goes.
  window.addEventListener('pagehide', () => report({final: true}));
  let n = 0;
  setInterval(() => report({n: n++}), 200);
</script><body>outside</body>
)HTML";

// An outside page inside an iframe of the app's own page: it tries the
// shell's handler and the bridge's event, and tells its parent what came of it.
constexpr const char* kFramePage = R"HTML(<!doctype html><title>frame</title><script>
  (async () => {
    const out = {};
    const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.korvel;
    const message = JSON.stringify({cmd: 'open_in_browser', args: {url: 'https://example.com/from-frame'}});
    if (!h) out.handler = 'none';
    else out.handler = await h.postMessage(JSON.stringify({page: location.href, message})).then((r) => 'reply ' + r, (e) => 'refused ' + e);
    try { parent.dispatchEvent(new CustomEvent('korvel:invoke', {detail: '1\n' + message})); out.parent = 'dispatched'; }
    catch (e) { out.parent = 'refused'; }
    parent.postMessage(JSON.stringify(out), '*');
  })();
</script><body>frame</body>
)HTML";

// The web view's cookies outlive the program, in a folder only the user may
// enter.
TEST_F(DesktopDisplay, CookiesOutliveARestart) {
  OutsideServer outside(Pages{{"/set.html", "<script>fetch('/report?r=set')</script>"},
                              {"/check.html", "<script>fetch('/report?r=check')</script>"}},
                        "/set.html");
  start("", "location.href = '" + outside.url("/set.html") + "';");
  // A failure shows where the window got to and how the program ended.
  ASSERT_TRUE(wait_for([&] { return outside.cookie_of("set").has_value(); }))
      << file("nav.log") << file("first.rc") << err_tail();
  stop();
  fs::remove_all(probe());
  fs::create_directories(probe());
  start("", "location.href = '" + outside.url("/check.html") + "';");
  ASSERT_TRUE(wait_for([&] { return outside.cookie_of("check").has_value(); }))
      << file("nav.log") << file("first.rc") << err_tail();
  stop();
  EXPECT_NE(outside.cookie_of("check")->find("kept=yes"), std::string::npos)
      << *outside.cookie_of("check");
  std::error_code ec;
  fs::path found;
  for (auto it = fs::recursive_directory_iterator(dir_ / "data", ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (it->path().filename() == "webview") found = it->path();
  ASSERT_FALSE(found.empty()) << "no webview folder under " << (dir_ / "data");
  EXPECT_EQ(fs::status(found).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(found / "cookies.sqlite"));
}

TEST_F(DesktopDisplay, AnOutsidePageInTheWindowHearsNoDesktopEvent) {
  OutsideServer outside(Pages{{"/outside.html", kOutsidePage}});
  const fs::path go = dir_ / "go";
  env_ = {{"KORVEL_TEST_GO", go.string()}};
  start("korvel://auth/callback?code=secret-code-1&state=s1",
        "location.href = '" + outside.url("/outside.html") + "';");
  ASSERT_TRUE(wait_for([&] { return !outside.reports().empty(); }))
      << file("first.err") << file("nav.log");
  // The deep link's event is emitted while the outside page is shown; its
  // exchange (on the unreachable server) fails and leaves the page in place.
  testing::write_file(go, "");
  ASSERT_TRUE(wait_for([&] {
    return !file("second.rc").empty() &&
           file("nav.log").find("failed https://app.korvel.dev/api/auth/desktop-exchange/") !=
               std::string::npos;
  })) << file("first.err")
      << file("nav.log");
  // The page's last word: as it was left, or two rounds after the exchange
  // failed where it stays.
  const std::size_t seen = outside.reports().size();
  auto finished = [&] {
    auto all = outside.reports();
    return all.size() >= seen + 2 ||
           (!all.empty() && all.back().find("\"final\":true") != std::string::npos);
  };
  ASSERT_TRUE(wait_for(finished)) << file("nav.log") << ::testing::PrintToString(outside.reports());
  stop();
  auto last = nlohmann::json::parse(outside.reports().back(), nullptr, false);
  ASSERT_TRUE(last.is_object()) << outside.reports().back();
  EXPECT_EQ(last["api"], "undefined");
  EXPECT_EQ(last["handler"], "undefined");
  EXPECT_EQ(last["caught"], nlohmann::json::array()) << last.dump();
  for (const std::string& r : outside.reports())
    EXPECT_EQ(r.find("secret-code-1"), std::string::npos) << r;
}

TEST_F(DesktopDisplay, AnIframeOfTheLocalPageIsNeitherLocalNorGuarded) {
  OutsideServer outside(Pages{{"/frame.html", kFramePage}});
  gchar* frame_data = g_uri_escape_string(kFramePage, nullptr, FALSE);
  const std::string frame_url = std::string("data:text/html,") + frame_data;
  g_free(frame_data);
  // The app's page holds an outside frame that tries the shell, and a frame
  // that goes to a server page: the window stays where it is, and answers the
  // page's own calls.
  const std::string script = R"JS(
    (async () => {
      const out = {};
      const heard = new Promise((resolve) => window.addEventListener('message', (e) => resolve(JSON.parse(e.data))));
      // A frame whose load never ends is waited for at most 20 s.
      const add = (src) => new Promise((resolve) => {
        const f = document.createElement('iframe');
        f.onload = f.onerror = () => resolve('loaded');
        setTimeout(() => resolve('no load event'), 20000);
        f.src = src;
        document.body.appendChild(f);
      });
      out.steps = [await add('https://app.korvel.dev/projects/9')];
      add()JS" + nlohmann::json(frame_url).dump() +
                             R"JS();
      out.frame = await heard;
      out.steps.push('frame');
      out.own = await window.__KORVEL__.invoke('desktop_api_cancel', {id: 'x'}).then((v) => ({ok: v}), (e) => ({err: e}));
      out.at = location.href;
      location.href = '/result?r=' + encodeURIComponent(JSON.stringify(out));
    })().catch((e) => { location.href = '/result?r=' + encodeURIComponent(JSON.stringify({failed: String(e)})); });
  )JS";
  nlohmann::json r = page_result(script);
  stop();
  EXPECT_EQ(r["frame"], nlohmann::json({{"handler", "none"}, {"parent", "refused"}})) << r.dump();
  EXPECT_EQ(r["own"], nlohmann::json({{"ok", nullptr}})) << r.dump();
  EXPECT_EQ(r["at"], "korvel-app://localhost/index.html") << r.dump();
  EXPECT_EQ(file("first.err").find("nav: "), std::string::npos) << file("first.err");
  EXPECT_EQ(file("nav.log").find("loaded korvel-app://localhost/projects/9"), std::string::npos)
      << file("nav.log");
}

}  // namespace
}  // namespace korvel::desktop
