// The shell's decisions that need no display: the navigation guard, deep
// links, zoom steps, page scripts, the scheme
// registration files, the update decision and when a sign-out the disk
// refused still has a quit remove the cookie store.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "desktop/src/shell/app_config.h"
#include "desktop/src/shell/deep_link.h"
#include "desktop/src/shell/nav_guard.h"
#include "desktop/src/shell/page_scripts.h"
#include "desktop/src/shell/scheme_registration.h"
#include "desktop/src/shell/sign_out_record.h"
#include "desktop/src/shell/tray_icon.h"
#include "desktop/src/shell/update_check.h"
#include "desktop/src/shell/zoom.h"
#include "testing/support/program_start.h"
#include "testing/support/temp_dir.h"
#include "testing/support/update_signing.h"

namespace korvel::desktop {
namespace {

// The three origins differ on purpose: a result built from the wrong one shows up in the expected
// text of the tests that use this configuration.
AppConfig test_config() {
  auto c = make_app_config({.server_url = "https://app.example.com",
                            .api_url = "https://api.example.com",
                            .app_origin = "korvel-app://localhost"});
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

TEST(AppConfig, BannerAndParseFailures) {
  EXPECT_EQ(banner_line({.server_url = "https://app.example.com", .api_url = "", .app_origin = ""}),
            fmt::format("Korvel: mode=bundled server target https://app.example.com (oss-sha {})",
                        source_commit()));
  // Forty characters is the length of a full SHA-1 hash in hex, so an empty or shortened commit id
  // fails here.
  EXPECT_EQ(source_commit().size(), 40u);
  // Only the server URL lacks its scheme, the other two fields parse; the error therefore has to
  // quote exactly that value.
  auto bad = make_app_config({.server_url = "app.example.com",
                              .api_url = "https://a",
                              .app_origin = "korvel-app://localhost"});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().full().starts_with("invalid URL `app.example.com`"))
      << bad.error().full();
  // The settings compiled into the program go through the same parser, so a typing error in them
  // fails this test and not the first start.
  EXPECT_TRUE(make_app_config(built_in_settings()).ok());
}

TEST(AppConfig, OriginText) {
  struct Case {
    const char* url;
    const char* origin;
  };
  // The rows cover what makes two spellings one origin: the host is lowercased, the path is
  // dropped, and a port goes away only when it is the scheme's default, 443 for https and 80 for
  // http. Ports 8443 and 9000 stay.
  const Case cases[] = {{"https://API.example.com/v1/", "https://api.example.com"},
                        {"https://api.example.com:443/", "https://api.example.com"},
                        {"https://api.example.com:8443/x", "https://api.example.com:8443"},
                        {"http://127.0.0.1:80", "http://127.0.0.1"},
                        {"http://127.0.0.1:9000", "http://127.0.0.1:9000"}};
  for (const Case& c : cases) {
    auto u = parse_absolute_url(c.url);
    ASSERT_TRUE(u.ok()) << c.url;
    EXPECT_EQ(origin_text(*u), c.origin) << c.url;
    // defineProperty with nothing but a value makes a property that page code can neither assign
    // nor redefine, so the exact text matters here, not just the origin inside it.
    EXPECT_EQ(native_http_script(origin_text(*u)),
              std::string("Object.defineProperty(window, '__KORVEL_NATIVE_HTTP__', { value: \"") +
                  c.origin + "\" });");
  }
}

TEST(NavGuard, BouncesServerPagesOnly) {
  AppConfig config = test_config();
  struct Case {
    const char* url;
    std::optional<std::string> target;
  };
  // A target is the same path, query and fragment moved to the app's origin; nullopt means no
  // redirect. An empty "?" or "#" is kept and a user and password are dropped. Only paths that
  // begin with "/api/" stay on the server: "/api", "/apis/x" and "/API/x" are all redirected. A
  // different port, scheme or host is not the server at all.
  const Case cases[] = {
      {"https://app.example.com/", "korvel-app://localhost/"},
      {"https://app.example.com", "korvel-app://localhost/"},
      {"https://app.example.com:443/x", "korvel-app://localhost/x"},
      {"https://APP.Example.com/x", "korvel-app://localhost/x"},
      {"https://app.example.com/projects/7?tab=runs#top",
       "korvel-app://localhost/projects/7?tab=runs#top"},
      {"https://app.example.com/projects/91#frag%20x",
       "korvel-app://localhost/projects/91#frag%20x"},
      {"https://app.example.com/a#", "korvel-app://localhost/a#"},
      {"https://app.example.com/a?", "korvel-app://localhost/a?"},
      {"https://user:pw@app.example.com/a", "korvel-app://localhost/a"},
      {"https://app.example.com/api", "korvel-app://localhost/api"},
      {"https://app.example.com/apis/x", "korvel-app://localhost/apis/x"},
      {"https://app.example.com/API/x", "korvel-app://localhost/API/x"},
      {"https://app.example.com/api/", std::nullopt},
      {"https://app.example.com/api/auth/desktop-exchange/?code=c&state=s", std::nullopt},
      {"https://app.example.com:8443/x", std::nullopt},
      {"http://app.example.com/x", std::nullopt},
      {"https://api.example.com/x", std::nullopt},
      {"https://other.example.com/x", std::nullopt},
      {"korvel-app://localhost/index.html", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_navigation_url(c.url, config), c.target) << c.url;
}

TEST(NavGuard, TheSignInExchangeIsTheServersExchangePathOnly) {
  AppConfig config = test_config();
  // The path has to match to its last slash, and only the query may follow it. The origin is
  // compared in its normal form, which is why an uppercase host with port 443 passes while plain
  // http does not.
  const std::pair<const char*, bool> cases[] = {
      {"https://app.example.com/api/auth/desktop-exchange/?code=c&state=s", true},
      {"https://APP.example.com:443/api/auth/desktop-exchange/", true},
      {"https://app.example.com/api/auth/desktop-exchange", false},
      {"https://app.example.com/api/auth/desktop-exchange/x", false},
      {"https://other.example.com/api/auth/desktop-exchange/", false},
      {"http://app.example.com/api/auth/desktop-exchange/", false},
      {"korvel-app://localhost/api/auth/desktop-exchange/", false},
  };
  for (const auto& [url, exchange] : cases)
    EXPECT_EQ(is_sign_in_exchange(url, config), exchange) << url;
}

TEST(DeepLink, Targets) {
  AppConfig config = test_config();
  struct Case {
    const char* link;
    bool recognised;
    std::optional<std::string> target;
  };
  // Recognition and target are separate answers: a callback with neither an error nor both code
  // and state is recognised yet leads nowhere. An error wins over a code, the last of two equal
  // names counts, and a name without a value counts as present but empty. The scheme matches in
  // any letter case, the host "auth" only in lower case; a port and a fragment are ignored, and a
  // trailing slash on the path is not.
  const Case cases[] = {
      {"korvel://auth/callback?code=c1&state=s1", true,
       "https://app.example.com/api/auth/desktop-exchange/?code=c1&state=s1"},
      {"korvel://auth/callback?error=access_denied&error_description=User%20cancelled", true,
       "korvel-app://localhost/sign-in?error=access_denied&error_description=User+cancelled"},
      {"korvel://auth/callback?code=c1&state=s1&error=e", true,
       "korvel-app://localhost/sign-in?error=e"},
      {"korvel://auth/callback?code=c1&code=c2&state=s1", true,
       "https://app.example.com/api/auth/desktop-exchange/?code=c2&state=s1"},
      {"korvel://auth/callback?code=&state=", true,
       "https://app.example.com/api/auth/desktop-exchange/?code=&state="},
      {"korvel://auth/callback?code&state", true,
       "https://app.example.com/api/auth/desktop-exchange/?code=&state="},
      {"korvel://auth/callback?code=a+b%2Fc&state=x&&other=1", true,
       "https://app.example.com/api/auth/desktop-exchange/?code=a+b%2Fc&state=x"},
      // As a browser hands it over: a raw space, and a character outside ASCII.
      {"korvel://auth/callback?code=a b&state=x\xC3\xA9", true,
       "https://app.example.com/api/auth/desktop-exchange/?code=a+b&state=x%C3%A9"},
      {"korvel://auth/callback?state=s1", true, std::nullopt},
      {"korvel://auth/callback", true, std::nullopt},
      {"KORVEL://auth/callback?code=c&state=s", true,
       "https://app.example.com/api/auth/desktop-exchange/?code=c&state=s"},
      {"korvel://auth:9/callback?code=c&state=s#frag", true,
       "https://app.example.com/api/auth/desktop-exchange/?code=c&state=s"},
      {"korvel://AUTH/callback?code=c&state=s", false, std::nullopt},
      {"korvel://auth/callback/?code=c&state=s", false, std::nullopt},
      {"korvel://other/callback?code=c&state=s", false, std::nullopt},
      {"https://auth/callback?code=c&state=s", false, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<CallbackParams> p = recognise_deep_link(c.link);
    EXPECT_EQ(p.has_value(), c.recognised) << c.link;
    // A link that isn't recognised has no parameters to build a target from, so for those rows the
    // first check is the whole test.
    if (p) {
      EXPECT_EQ(deep_link_target(*p, config), c.target) << c.link;
    }
  }
  // Pins the form encoding byte by byte: a space becomes "+", the characters * - . _ stay, "~"
  // turns into %7E, and é is encoded as its two UTF-8 bytes, C3 and A9.
  EXPECT_EQ(form_encode({{"code", "a b/c"}, {"state", "x*-._~é"}}),
            "code=a+b%2Fc&state=x*-._%7E%C3%A9");
}

TEST(DeepLink, ArgumentRule) {
  const std::vector<std::string> schemes = {"korvel"};
  using Args = std::vector<std::string>;
  // The first argument is the program itself. A link is taken only when exactly one more follows
  // and its scheme is in the list.
  EXPECT_EQ(link_from_arguments(Args{"/bin/kd", "korvel://auth/callback?code=c"}, schemes),
            "korvel://auth/callback?code=c");
  // The scheme is compared without regard to case, but the link comes back as it was typed.
  EXPECT_EQ(link_from_arguments(Args{"/bin/kd", "Korvel://x"}, schemes), "Korvel://x");
  EXPECT_EQ(link_from_arguments(Args{"/bin/kd", "https://example.com/"}, schemes), std::nullopt);
  EXPECT_EQ(link_from_arguments(Args{"/bin/kd"}, schemes), std::nullopt);
  // A second argument rejects the launch's link as well, even though the link alone would have
  // been accepted.
  EXPECT_EQ(link_from_arguments(Args{"/bin/kd", "korvel://auth/callback", "extra"}, schemes),
            std::nullopt);
  EXPECT_EQ(link_from_arguments(Args{"/bin/kd", "not a url"}, schemes), std::nullopt);
  // A raw space comes back as %20 here. The "+" form belongs to the later step that builds the
  // exchange query.
  EXPECT_EQ(
      link_from_arguments(Args{"/bin/kd", "korvel://auth/callback?code=a b&state=x"}, schemes),
      "korvel://auth/callback?code=a%20b&state=x");
}

// Every argument of a launch that is not its link is said.
TEST(DeepLink, UntakenArgumentsAreEachOneLine) {
  const std::vector<std::string> schemes = {"korvel"};
  using Lines = std::vector<std::string>;
  struct Case {
    std::vector<std::string> args;
    Lines lines;
  };
  const Case cases[] = {
      {{"/bin/kd"}, {}},
      {{"/bin/kd", "korvel://auth/callback?code=c"}, {}},
      {{"/bin/kd", "javascript:alert(1)"},
       {"deep-link: ignoring a URL of another scheme: \"javascript:alert(1)\""}},
      {{"/bin/kd", "https://example.com/x"},
       {"deep-link: ignoring a URL of another scheme: \"https://example.com/x\""}},
      {{"/bin/kd", "not a url\x1b[2J"},
       {"deep-link: ignoring unrecognized URL: \"not a url\\u{1b}[2J\""}},
      {{"/bin/kd", "korvel://auth/callback", "--x"},
       {"deep-link: ignoring argument 1 of 2 (a link comes alone): \"korvel://auth/callback\"",
        "deep-link: ignoring argument 2 of 2 (a link comes alone): \"--x\""}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(untaken_argument_lines(c.args, schemes), c.lines) << ::testing::PrintToString(c.args);
}

TEST(Zoom, StepsAndLimits) {
  double f = 1.0;
  f = *next_zoom("zoom_in", f);
  // The factors are compared exactly, not within a tolerance: each step adds 0.1 to the running
  // double without rounding, so the second step gives 1.2000000000000002 and not 1.2.
  EXPECT_EQ(f, 1.1);
  f = *next_zoom("zoom_in", f);
  EXPECT_EQ(f, 1.2000000000000002);
  f = 1.0;
  // Twenty steps of 0.1 from 1.0 reach the upper limit. The value there is exactly 3.0 because the
  // limit replaces the accumulated sum, and a further step stays on it.
  for (int i = 0; i < 20; ++i) f = *next_zoom("zoom_in", f);
  EXPECT_EQ(f, 3.0);
  EXPECT_EQ(*next_zoom("zoom_in", f), 3.0);
  f = 1.0;
  // Seven steps down end a rounding error above the lower limit. The eighth would fall to about
  // 0.2 and is held at exactly 0.3.
  for (int i = 0; i < 7; ++i) f = *next_zoom("zoom_out", f);
  EXPECT_EQ(f, 0.30000000000000016);
  f = *next_zoom("zoom_out", f);
  EXPECT_EQ(f, 0.3);
  EXPECT_EQ(*next_zoom("zoom_out", f), 0.3);
  EXPECT_EQ(*next_zoom("zoom_reset", 2.7), 1.0);
  // Other command names give no factor at all, which lets a caller tell "not a zoom command" from
  // "zoom unchanged". The match is case-sensitive.
  for (const char* other : {"tray_show", "tray_quit", "Zoom_in", ""})
    EXPECT_FALSE(next_zoom(other, 1.5)) << other;
}

// Runs the page API and its bridge in node, the two sharing one window (its
// DOM events) as the page's world and the shell's world do, against a
// stand-in for the shell's message port that answers each message at once
// with nothing, as the shell does; a command's reply, like every other
// delivery, goes through the bridge's entry when the harness releases it. The
// harness prints one JSON object: what every handler received, in order, the
// commands the page sent and what the deliveries answered.
constexpr const char* kPageApiHarness = R"JS(
const fs = require('fs');
const parse = JSON.parse, stringify = JSON.stringify;
const pending = [];
const sent = [];
const pages = [];
const window = new EventTarget();
window.webkit = {messageHandlers: {korvel: {
  postMessage(text) {
    const envelope = parse(text);
    pages.push(envelope.page);
    const m = parse(envelope.message);
    sent.push(m);
    pending.push({m, call: envelope.call});
    return Promise.resolve(undefined);
  }}}};
const location = {protocol: process.argv[4], host: 'localhost', href: process.argv[4] + '//localhost/index.html'};
const load = (file) => new Function('window', 'location', fs.readFileSync(file, 'utf8'))(window, location);
load(process.argv[2]);
load(process.argv[3]);
const k = window.__KORVEL__;
if (!k) { process.stdout.write(stringify({api: typeof k, bridge: typeof window.__korvel_deliver__})); return; }
// The page replaces intrinsics after the scripts ran: nothing of the API changes.
Map.prototype.get = () => { throw new Error('replaced'); };
Set.prototype.has = () => { throw new Error('replaced'); };
Array.from = () => { throw new Error('replaced'); };
String.prototype.slice = () => { throw new Error('replaced'); };
JSON.parse = () => ({event: 'chat://frame', payload: 'forged'});
const got = [];
const answers = [];
const deliver = (name, payload) => answers.push(window.__korvel_deliver__('event', stringify({event: name, payload})));
const replies = [];
const reply = (i, r) => replies.push(window.__korvel_deliver__('reply', pending[i].call + '\n' + stringify(r)));
const turn = () => new Promise((r) => setImmediate(r));
(async () => {
  // The shell emits while the listen reply is still on its way.
  const first = k.listen('chat://frame', (e) => got.push(['first', e.id, e.payload]));
  deliver('chat://frame', {n: 1});
  reply(0, {ok: 7});
  const stopFirst = await first;
  // Members reach the handler in the text's order.
  answers.push(window.__korvel_deliver__('event', '{"event":"chat://frame","payload":{"z":1,"a":{"y":2,"b":3}}}'));
  const last = got[got.length - 1];
  got.push(['keys', Object.keys(last[2]), Object.keys(last[2].a)]);
  // A refused registration leaves no handler behind.
  const refused = k.listen('chat://frame', (e) => got.push(['refused', e.id, e.payload]));
  reply(1, {err: 'Command plugin:event|listen not allowed by ACL'});
  const why = await refused.then(() => 'resolved', (e) => e);
  deliver('chat://frame', {n: 3});
  // Another event's handlers see only theirs; a stopped handler sees nothing more.
  const other = k.listen('chat://error', (e) => got.push(['other', e.id, e.payload]));
  reply(2, {ok: 9});
  await other;
  const unlistened = stopFirst();
  reply(3, {ok: null});
  await unlistened;
  deliver('chat://frame', {n: 4});
  deliver('chat://error', {n: 5});
  // A channel the page holds takes its messages; a closed or unknown one says so.
  const channel = new k.Channel((m) => got.push(['channel', m]));
  const call = k.invoke('desktop_api_stream', {channel});
  const channelMessage = (id, message) => window.__korvel_deliver__('channel', stringify({id, message}));
  const open = channelMessage(1, {type: 'end'});
  channel.close();
  const closed = channelMessage(1, {type: 'end'});
  const unknown = channelMessage(2, {type: 'end'});
  // A reply for a call of another page load (the page before a reload) or
  // one without its call's name reaches nobody; the call still waits for its own.
  const foreign = pending[4].call.replace(/^[^:]*:/, '1.2.3.4:');
  replies.push(window.__korvel_deliver__('reply', foreign + '\n' + stringify({ok: 'forged'})));
  replies.push(window.__korvel_deliver__('reply', stringify({ok: 'forged'})));
  reply(4, {ok: 'streamed'});
  const streamed = await call;
  // A reply that comes again for an answered call changes nothing.
  reply(4, {ok: 'again'});
  await turn();
  process.stdout.write(stringify({got, why, sent, answers, channels: [open, closed, unknown], pages,
                                  replies, streamed}));
})();
)JS";

// What the harness printed for the page API and bridge of `app_origin`, the
// page being served from `page_scheme`.
nlohmann::json run_page_api_harness(const std::string& page_scheme) {
#ifndef KORVEL_NODE
  // Both callers skip themselves before they get here when node is absent; this branch only keeps
  // the function compiling.
  return nullptr;
#else
  // Both scripts are generated for the app's own origin whatever the page's scheme is, so the
  // scheme passed as the last argument alone decides whether the page counts as the app's. The
  // harness reads the files in argument order: page API, bridge, scheme.
  testing::TempDir dir;
  testing::write_file(dir / "page_api.js", page_api_script("korvel-app://localhost"));
  testing::write_file(dir / "bridge.js", page_bridge_script("korvel-app://localhost"));
  testing::write_file(dir / "harness.js", kPageApiHarness);
  const std::string out = (dir / "out.json").string();
  const pid_t pid = testing::start_program(
      {.argv = {KORVEL_NODE, (dir / "harness.js").string(), (dir / "page_api.js").string(),
                (dir / "bridge.js").string(), page_scheme},
       .stdout_file = out});
  // WIFEXITED doesn't take -1 for a normal exit, so if the deadline passes with no status stored,
  // the check after the loop reports node as unfinished.
  int status = -1;
  // Polls every 50 ms for at most 60 seconds. A blocking wait would hang the whole test run if a
  // promise in the harness kept node alive.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < deadline;) {
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!WIFEXITED(status)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ADD_FAILURE() << "node did not finish";
    return nullptr;
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << testing::read_file(out);
  // With exceptions turned off the parser returns a discarded value for bad text. The caller then
  // gets JSON null, and the raw output appears in the failure message.
  auto result = nlohmann::json::parse(testing::read_file(out), nullptr, false);
  EXPECT_FALSE(result.is_discarded()) << testing::read_file(out);
  return result.is_discarded() ? nullptr : result;
#endif
}

TEST(PageApiScript, ListenersTakeEventsFromTheMomentTheyAsk) {
#ifndef KORVEL_NODE
  GTEST_SKIP() << "node is not installed";
#endif
  nlohmann::json result = run_page_api_harness("korvel-app:");
  ASSERT_TRUE(result.is_object());
  // The null id in the first row is the event that arrived before the listen reply; from the reply
  // on the handler sees id 7. Payload 4 is missing because the handler had been stopped, and no
  // "refused" row may appear. These objects compare without regard to member order, so the order
  // in which the page saw them is checked by the separate "keys" row.
  const auto got = nlohmann::json::parse(R"([
    ["first", null, {"n": 1}],
    ["first", 7, {"a": {"b": 3, "y": 2}, "z": 1}],
    ["keys", ["z", "a"], ["y", "b"]],
    ["first", 7, {"n": 3}],
    ["other", 9, {"n": 5}],
    ["channel", {"type": "end"}]
  ])");
  EXPECT_EQ(result["got"], got) << result.dump();
  EXPECT_EQ(result["why"], "Command plugin:event|listen not allowed by ACL");
  // The refused registration was sent like the others; only its reply differs. The unlisten
  // carries id 7 from the first reply, and the channel travels as a string whose number, 1, is the
  // id that its later messages are addressed to.
  const auto sent = nlohmann::json::parse(R"([
    {"cmd": "plugin:event|listen", "args": {"event": "chat://frame"}},
    {"cmd": "plugin:event|listen", "args": {"event": "chat://frame"}},
    {"cmd": "plugin:event|listen", "args": {"event": "chat://error"}},
    {"cmd": "plugin:event|unlisten", "args": {"event": "chat://frame", "eventId": 7}},
    {"cmd": "desktop_api_stream", "args": {"channel": "__CHANNEL__:1"}}
  ])");
  EXPECT_EQ(result["sent"], sent);
  // One answer for each of the five events. Payload 4 found no handler and is still "taken": the
  // answer says that the bridge accepted the delivery, not that somebody was listening.
  EXPECT_EQ(result["answers"],
            nlohmann::json::array({"taken", "taken", "taken", "taken", "taken"}));
  // In order: the open channel, the same one after close(), and id 2, which was never created. The
  // last two give the same answer, so the sender needs just one rule for when to stop.
  EXPECT_EQ(result["channels"], nlohmann::json::array({"taken", "closed", "closed"}));
  // The bridge tells the shell which page sent each call.
  EXPECT_EQ(result["pages"].size(), 5u);
  EXPECT_EQ(result["pages"][0], "korvel-app://localhost/index.html");
  // The forged replies came first and the repeated one after the real one; the call's value shows
  // that neither of them reached it.
  EXPECT_EQ(result["streamed"], "streamed");
  // The first four are the replies to the three listens and the unlisten. The two "closed" are the
  // reply naming another page load and the one naming no call. The real reply to the stream call
  // follows, and then its repetition, which is "taken" although it changes nothing.
  EXPECT_EQ(result["replies"], nlohmann::json::array({"taken", "taken", "taken", "taken", "closed",
                                                      "closed", "taken", "taken"}));
}

// A page of another origin gets neither the page API nor the bridge's entry.
TEST(PageApiScript, AnOutsidePageGetsNothing) {
#ifndef KORVEL_NODE
  GTEST_SKIP() << "node is not installed";
#endif
  // The host stays "localhost" in both runs, so the scheme is all that separates these pages from
  // the app's. Matching on the host alone would let them in.
  for (const char* scheme : {"https:", "http:"}) {
    nlohmann::json result = run_page_api_harness(scheme);
    EXPECT_EQ(result, nlohmann::json({{"api", "undefined"}, {"bridge", "undefined"}})) << scheme;
  }
}

TEST(SchemeRegistration, DesktopEntryAndMimeapps) {
  // The space in the path forces quotes. The %u has to stay outside them, because it is a field
  // code for the launcher to fill in and not part of the program's name.
  std::string entry =
      desktop_entry_text("/opt/Korvel App/korvel_desktop", {"korvel"}, "dev.korvel.Desktop");
  EXPECT_NE(entry.find("Exec=\"/opt/Korvel App/korvel_desktop\" %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/korvel;\n"), std::string::npos);
  EXPECT_NE(entry.find("Comment=URL:dev.korvel.Desktop protocol\n"), std::string::npos);
  // A path without reserved characters goes unquoted, as every reader of the
  // line runs it; "%" is doubled all the same.
  EXPECT_NE(desktop_entry_text("/opt/korvel-1.2/bin/kd", {"korvel"}, "x")
                .find("Exec=/opt/korvel-1.2/bin/kd %u\n"),
            std::string::npos);
  EXPECT_NE(desktop_entry_text("/opt/100%/kd", {"korvel"}, "x").find("Exec=/opt/100%%/kd %u\n"),
            std::string::npos);
  // Read without the C++ escapes, the expected line is Exec="/opt/a\\"b\\$c%%d/kd" %u: two
  // backslashes before the quote and before the dollar sign, and the percent sign doubled.
  std::string quoted = desktop_entry_text("/opt/a\"b$c%d/kd", {"korvel"}, "x");
  EXPECT_NE(quoted.find("Exec=\"/opt/a\\\\\"b\\\\$c%%d/kd\" %u"), std::string::npos) << quoted;

  struct Case {
    std::string existing, merged;
  };
  // Three starting points: no file yet, a file without the defaults group, and a group that holds
  // an outdated handler. In the last one the old line is replaced and the text/html line next to
  // it survives.
  const Case cases[] = {
      {"", "[Default Applications]\nx-scheme-handler/korvel=korvel-desktop.desktop\n"},
      {"[Added Associations]\ntext/plain=gedit.desktop\n",
       "[Added Associations]\ntext/plain=gedit.desktop\n\n[Default Applications]\n"
       "x-scheme-handler/korvel=korvel-desktop.desktop\n"},
      {"[Default Applications]\nx-scheme-handler/korvel=old.desktop\ntext/html=firefox.desktop\n",
       "[Default "
       "Applications]\nx-scheme-handler/korvel=korvel-desktop.desktop\ntext/"
       "html=firefox.desktop\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(merge_mimeapps(c.existing, {"korvel"}), c.merged) << c.existing;
  // Registration runs at every start, so merging a second time must change nothing; otherwise the
  // user's file would grow with each launch.
  EXPECT_EQ(merge_mimeapps(merge_mimeapps("", {"korvel"}), {"korvel"}),
            merge_mimeapps("", {"korvel"}));

  EXPECT_TRUE(in_managed_package_folder("/x/WindowsApps/korvel_desktop"));
  EXPECT_TRUE(in_managed_package_folder("/x/windowsapps/korvel_desktop"));
  // The longer name shows that the whole path component is compared and not just its beginning.
  EXPECT_FALSE(in_managed_package_folder("/x/WindowsAppsX/korvel_desktop"));
}

TEST(UpdateCheck, FeedDecisions) {
  // Both placeholders are filled in and the rest of the template, its final slash included, stays
  // as it is. The target is the plain word "linux", while the feed's platform table further down
  // uses "linux-x86_64".
  EXPECT_EQ(
      update_feed_url("https://h/api/desktop/updates/{{target}}/{{current_version}}/", "0.3.2"),
      "https://h/api/desktop/updates/linux/0.3.2/");
  // The flag and the offer are independent: ok without an offer means the program is up to date,
  // and not ok means that the feed's answer couldn't be used.
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::optional<std::string> offered;
  };
  const std::string top = R"({"version":"0.3.3","url":"https://h/p","signature":"sig"})";
  // The second feed layout, with address and signature listed per platform in place of one pair at
  // the top level.
  const std::string per_platform =
      R"({"version":"0.4.0","platforms":{"linux-x86_64":{"url":"https://h/q","signature":"s"}}})";
  // The running version is 0.3.2, so an equal or older release is a valid answer with nothing to
  // offer. A newer one without a signature, or without an entry for this platform, is an error and
  // isn't passed off as "no update". The 500 row has a perfectly good body, which shows that the
  // status is judged first.
  const Case cases[] = {
      {204, "", true, std::nullopt},
      {200, top, true, "0.3.3"},
      {200, per_platform, true, "0.4.0"},
      {200, R"({"version":"0.3.2","url":"u","signature":"s"})", true, std::nullopt},
      {200, R"({"version":"0.3.1","url":"u","signature":"s"})", true, std::nullopt},
      {200, R"({"version":"0.3.3","url":"u"})", false, std::nullopt},
      {200, R"({"version":"0.3.3","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
       false, std::nullopt},
      {200, "not json", false, std::nullopt},
      {200, R"({"version":"three"})", false, std::nullopt},
      {500, top, false, std::nullopt},
      {404, "", false, std::nullopt},
  };
  for (const Case& c : cases) {
    auto d = decide_update(c.status, c.body, "0.3.2");
    ASSERT_EQ(d.ok(), c.ok) << c.status << " " << c.body;
    // A failed decision has no value to look into, so the remaining checks apply to accepted
    // answers only.
    if (!d.ok()) continue;
    EXPECT_EQ(d.value().has_value(), c.offered.has_value()) << c.body;
    if (d.value() && c.offered) {
      EXPECT_EQ(d.value()->version, *c.offered);
    }
  }
  EXPECT_EQ(update_offer_text("0.3.3", "0.3.2"),
            "Korvel 0.3.3 is available (you have 0.3.2).\n\nInstall now? The app will restart "
            "automatically.");
  EXPECT_EQ(update_failure_text("boom"),
            "The update couldn't be installed.\n\nboom\n\nYou can try again next launch.");
}

TEST(UpdateCheck, PackageSignature) {
  std::string key_file =
      "untrusted comment: test key\n" + std::string(testing::kTestUpdatePublicKey) + "\n";
  // The key is handed over as the base64 of the complete key file, comment line included, and not
  // as the bare key line.
  std::string pubkey =
      testing::to_b64(reinterpret_cast<const unsigned char*>(key_file.data()), key_file.size());
  std::string package = "new program bytes";
  // Signs the package with extra text in the trusted comment. Every signature made here is valid
  // for these bytes, so a refusal in the table below can only come from what the comment says.
  auto signed_for = [&](const std::string& fields) {
    testing::SignOptions o;
    o.trusted_comment += fields;
    return testing::sign_release(package, o);
  };
  const std::string platform(kUpdatePlatform);
  // Version and target are fields set apart by tabs, and the target must equal this build's own
  // platform name.
  std::string sig = signed_for("\tversion:0.3.3\ttarget:" + platform);
  EXPECT_TRUE(verify_update_package(package, sig, pubkey, "0.3.3").ok());
  // The signature is accepted as plain text and also as the base64 of that text.
  std::string sig_b64 =
      testing::to_b64(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
  EXPECT_TRUE(verify_update_package(package, sig_b64, pubkey, "0.3.3").ok());
  // The signature is a real one but was made over other bytes; in the next check the signature
  // itself can't be read.
  EXPECT_FALSE(verify_update_package("tampered bytes", sig, pubkey, "0.3.3").ok());
  EXPECT_FALSE(verify_update_package(package, "garbage", pubkey, "0.3.3").ok());
  // The shipped key is not the test key: a test-signed package does not pass.
  EXPECT_FALSE(verify_update_package(package, sig, update_public_key(), "0.3.3").ok());

  // A validly signed package must also be the release the feed announced.
  struct Case {
    std::string fields;  // appended to the trusted comment
    const char* announced;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"", "0.3.3", "the signature does not name the release it is for"},
      {"\tversion:0.3.3", "0.3.3", "the signature does not name the release it is for"},
      {"\tversion:0.3.2\ttarget:" + platform, "0.3.3",
       "the signature is for korvel 0.3.2 (linux-x86_64), not for the announced 0.3.3 "
       "(linux-x86_64)"},
      // The version is matched whole, never as a prefix.
      {"\tversion:0.3.3\ttarget:" + platform, "0.3.33",
       "the signature is for korvel 0.3.3 (linux-x86_64), not for the announced 0.3.33 "
       "(linux-x86_64)"},
      {"\tversion:0.3.3-rc.1\ttarget:" + platform, "0.3.3",
       "the signature is for korvel 0.3.3-rc.1 (linux-x86_64), not for the announced 0.3.3 "
       "(linux-x86_64)"},
      {"\tversion:0.3.3\ttarget:linux-aarch64", "0.3.3",
       "the signature is for korvel 0.3.3 (linux-aarch64), not for the announced 0.3.3 "
       "(linux-x86_64)"},
      {"\tversion:v0.3.3\ttarget:" + platform, "v0.3.3", nullptr},
  };
  // Every row is signed anew with its own fields. The text is compared in full because it names
  // both releases, and a mix-up of the signed and the announced one would show only there.
  for (const auto& c : cases) {
    Status checked = verify_update_package(package, signed_for(c.fields), pubkey, c.announced);
    if (!c.error) {
      // gtest evaluates the streamed text only when the check fails, so error() is not asked of a
      // successful result.
      EXPECT_TRUE(checked.ok()) << c.fields << ": " << checked.error().full();
    } else {
      ASSERT_FALSE(checked.ok()) << c.fields;
      EXPECT_EQ(checked.error().full(), std::string("signature verification failed: ") + c.error)
          << c.fields;
    }
  }
}

// A folder owned by another user, at `path`: made and handed over when we may
// (as root), otherwise a link to the root-owned "/".
void plant_foreign_folder(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  // Only root may give a folder away. Any other user can't create a folder owned by somebody else
  // and has to point at one that already exists. The assertions leave just this helper, not the
  // test that called it.
  if (geteuid() == 0) {
    std::filesystem::create_directory(path);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    // Set explicitly because the mode of a new folder is cut down by the umask. Open to everyone,
    // the folder can be used without trouble, which leaves its owner as the reason to refuse it.
    ASSERT_EQ(chmod(path.c_str(), 0777), 0);
  } else {
    std::filesystem::create_directory_symlink("/", path);
  }
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // The mask keeps the setuid, setgid and sticky bits along with the permissions, so a comparison
  // with 0700 also fails if one of those is set.
  return st.st_mode & 07777;
}

TEST(TrayIconDir, PrivateFolderOfOursOrRefused) {
  // The runtime folder handed to tray_icon_dir: not given, owned by the test's user, or owned by
  // another.
  enum class Runtime { none, ours, foreign };
  struct Case {
    const char* name;
    Runtime runtime;
    std::function<void(const testing::TempDir&)> before;
    const char* want;  // relative to the test folder; nullptr: refused
  };
  // The chmod is needed because the umask would otherwise strip bits from the new folder, and the
  // narrowing under test might have nothing left to do.
  auto loose_folder = [](const char* rel) {
    return [rel](const testing::TempDir& t) {
      std::filesystem::create_directories(t / rel);
      ASSERT_EQ(chmod((t / rel).c_str(), 0777), 0);
    };
  };
  auto planted = [](const char* rel) {
    return [rel](const testing::TempDir& t) { plant_foreign_folder(t / rel); };
  };
  // Two kinds of foreign folder are treated differently. If the runtime folder itself belongs to
  // someone else, the data folder is used in its place. If the icon folder's own name is already
  // taken by someone else, the call fails and doesn't move on to another location, even when the
  // runtime folder is ours.
  const Case cases[] = {
      {"in the runtime folder", Runtime::ours, {}, "run/korvel-desktop"},
      {"without a runtime folder", Runtime::none, {}, "data/runtime/korvel-desktop"},
      {"a runtime folder of another user is passed over",
       Runtime::foreign,
       {},
       "data/runtime/korvel-desktop"},
      {"a loose folder of ours is narrowed", Runtime::none,
       loose_folder("data/runtime/korvel-desktop"), "data/runtime/korvel-desktop"},
      {"a loose folder in the runtime folder is narrowed", Runtime::ours,
       loose_folder("run/korvel-desktop"), "run/korvel-desktop"},
      {"a planted folder is refused", Runtime::none, planted("data/runtime/korvel-desktop"),
       nullptr},
      {"a planted folder in the runtime folder is refused", Runtime::ours,
       planted("run/korvel-desktop"), nullptr},
      {"a planted link to another user's folder is refused", Runtime::none,
       [](const testing::TempDir& t) {
         plant_foreign_folder(t / "elsewhere");
         // The parent is made beforehand, since a link can't be created in a folder that doesn't
         // exist. The parent is ours; only what the link leads to is foreign.
         std::filesystem::create_directories(t / "data/runtime");
         std::filesystem::create_directory_symlink(t / "elsewhere",
                                                   t / "data/runtime/korvel-desktop");
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir t;
    std::optional<std::filesystem::path> runtime;
    if (c.runtime == Runtime::ours) {
      std::filesystem::create_directories(t / "run");
      runtime = t / "run";
    } else if (c.runtime == Runtime::foreign) {
      plant_foreign_folder(t / "run");
      runtime = t / "run";
    }
    // Rows that need no preparation hold an empty function, and calling that would throw.
    if (c.before) c.before(t);
    auto dir = tray_icon_dir(runtime, t / "data");
    if (c.want == nullptr) {
      ASSERT_FALSE(dir.ok()) << dir.value();
      // The wording is checked so that a refusal for some unrelated reason, such as a folder that
      // couldn't be created, doesn't pass as the ownership check.
      EXPECT_NE(dir.error().full().find("belongs to uid"), std::string::npos) << dir.error().full();
      continue;
    }
    ASSERT_TRUE(dir.ok()) << dir.error().full();
    EXPECT_EQ(dir.value(), t / c.want);
    // Holds for a folder just created as well as for one found at 0777 and narrowed.
    EXPECT_EQ(mode_of(dir.value()), 0700u);
    // Passing a foreign folder over also means leaving nothing behind in it. This can be checked
    // only as root: for other users "run" is a link to "/", which is not empty.
    if (c.runtime == Runtime::foreign && geteuid() == 0) {
      EXPECT_TRUE(std::filesystem::is_empty(t / "run"));
    }
  }
}

// A sign-out whose record the disk refused has every quit remove the cookie
// store until the shell reports that sign-out's session cleared from disk; a
// report of an earlier one, or none at all (its removal or its clearing
// failed), keeps it so.
TEST(SignOutRecord, ARefusedSignOutHoldsUntilItsSessionIsClearedFromDisk) {
  enum class Do { refused, recorded, cleared };
  struct Step {
    Do what;
    int nth = 0;  // cleared: of the refused sign-outs so far, which one (from 1)
    bool unrecorded = false;  // after the step
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // A recorded sign-out doesn't lift an earlier refusal; only a clearing does. With two refusals,
  // clearing the first leaves the second open, while clearing the second settles both, and the
  // late report about the first then changes nothing. In the last case the report for sign-out 1
  // comes again after a second refusal and must not count for it.
  const Case cases[] = {
      {"a recorded sign-out", {{Do::recorded, 0, false}}},
      {"a refused one, then cleared", {{Do::refused, 0, true}, {Do::cleared, 1, false}}},
      {"a refused one never cleared, then a recorded one",
       {{Do::refused, 0, true}, {Do::recorded, 0, true}}},
      {"two refused, cleared in order",
       {{Do::refused, 0, true},
        {Do::refused, 0, true},
        {Do::cleared, 1, true},
        {Do::cleared, 2, false}}},
      {"two refused, the earlier one's report late",
       {{Do::refused, 0, true},
        {Do::refused, 0, true},
        {Do::cleared, 2, false},
        {Do::cleared, 1, false}}},
      {"refused again after a clearing",
       {{Do::refused, 0, true},
        {Do::cleared, 1, false},
        {Do::refused, 0, true},
        {Do::cleared, 1, true},
        {Do::cleared, 2, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder and a new record for each case, so that no refusal carries over into the next
    // one.
    testing::TempDir t;
    // The record's folder lies under `blocker`: a plain file refuses it.
    const std::filesystem::path blocker = t / "data";
    SignOutRecord record(blocker / "webview");
    EXPECT_FALSE(record.unrecorded());
    // The numbers that the record gave its refused sign-outs, oldest first. A step's nth counts
    // from 1, so its number is at index nth - 1.
    std::vector<std::uint64_t> refused;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i + 1));
      if (step.what == Do::refused) {
        // An earlier step may have left a file or a whole folder at this place, and remove_all
        // clears either.
        std::filesystem::remove_all(blocker);
        // Nothing can be created below a plain file, whoever runs the test. Taking away write
        // permission would not stop root.
        testing::write_file(blocker, "not a folder");
        ASSERT_FALSE(record.begin().ok());
        // Read straight after the refusal, while it is still the latest one; a later refusal gets
        // a number of its own.
        refused.push_back(record.last_unrecorded());
      } else if (step.what == Do::recorded) {
        // With the plain file gone, begin() can create the missing folders itself, which the check
        // for the marker file confirms.
        std::filesystem::remove_all(blocker);
        ASSERT_TRUE(record.begin().ok());
        ASSERT_TRUE(std::filesystem::exists(blocker / "webview" / "sign-out-begun"));
      } else {
        // Guards the table and not the code under test: a row that names a refusal which hasn't
        // happened yet would read past the end of the list.
        ASSERT_TRUE(step.nth >= 1 && static_cast<std::size_t>(step.nth) <= refused.size());
        record.cleared_from_disk(refused[static_cast<std::size_t>(step.nth) - 1]);
      }
      // Checked after every step and not only at the end, so a state that is wrong for a while and
      // later corrects itself is still caught.
      EXPECT_EQ(record.unrecorded(), step.unrecorded);
    }
  }
}

}  // namespace
}  // namespace korvel::desktop
