// The real korvel_desktop used for a long while as a person does: a chat of
// hundreds of messages in one session, and page commands whose replies come
// long after they were asked, while the chat goes on.
#include <cstdlib>

#include "desktop/src/shell/desktop_display_fixture.h"

namespace korvel::desktop {
namespace {

// The fake Codex acting as the app server: every turn answers "hello".
constexpr const char* kServe = "serve\n";

// How many messages the long chat sends: KORVEL_TEST_LONG_CHAT_MESSAGES, or
// enough to pass the point where the program used to die (12 to 70 answers).
int long_chat_messages() {
  const char* asked = std::getenv("KORVEL_TEST_LONG_CHAT_MESSAGES");
  const int n = asked ? std::atoi(asked) : 0;
  return n > 0 ? n : 200;
}

// Sends `n` messages one after the other, each once the one before it is
// answered and both are kept, and says how far it got every 10 messages (the
// test waits for each of those in turn, so every wait has its own bound).
// Each record holds what the list shows that is not as it should be; a
// message not answered within a minute ends the chat with a record of where
// it stopped.
constexpr const char* kLongChat = R"JS(
  (async () => {
    const pause = () => new Promise(r => setTimeout(r, 50));
    const shot = (name, extra) => { document.title = `probe-shot ${name} ` + JSON.stringify(extra); };
    const has = (re) => re.test(document.body.innerText);
    for (let i = 0; i < 1800 && !(document.querySelector('form.composer') && has(/Waiting for Korvel Agent to connect|Runs on this computer/)); i++) await pause();
    shot('prepared', {});
    // A turn has ended once its completion frame came (the streamed answer
    // shows in the list before that); the next message goes only then.
    let completed = 0;
    window.__KORVEL__.listen('chat://frame', (e) => { if (e.payload?.result === 'chat_message_completed') completed++; });
    // The list as it should be after `sent` messages: each question kept,
    // then its answer kept.
    const check = (sent) => {
      const items = shown();
      const wrong = [];
      for (let i = 0; i < 2 * sent && wrong.length < 4; i++) {
        const want = i % 2 ? 'assistant: assistanthello' : `user: usermessage ${i / 2 + 1}`;
        if (items[i] !== want) wrong.push({at: i, shows: items[i] ?? null, want});
      }
      if (items.length !== 2 * sent) wrong.push({count: items.length});
      return wrong;
    };
    for (let sent = 1; sent <= messages; sent++) {
      const form = document.querySelector('form.composer');
      form.querySelector('textarea').value = `message ${sent}`;
      form.requestSubmit();
      for (let i = 0; i < 1200 && (check(sent).length || completed < sent); i++) await pause();
      const wrong = check(sent);
      if (wrong.length || completed < sent) return shot('stuck', {completed, sent, wrong, tail: shown().slice(-4), text: document.body.innerText.slice(-600)});
      if (sent % 10 === 0 || sent === messages) shot(`sent-${sent}`, {wrong});
    }
  })();
)JS";

TEST_F(DesktopDisplay, AChatOfHundredsOfMessagesShowsAndKeepsEveryOneAndTheProgramLives) {
  const int messages = long_chat_messages();
  korvel::testing::FakeCloudProcess cloud(KORVEL_FAKE_CLOUD_PROGRAM);
  ASSERT_FALSE(cloud.url().empty());
  const std::string link = sign_in_link(cloud, kChatRoute);
  ASSERT_FALSE(link.empty());
  with_agent();
  testing::write_file(app_dir() / "bin" / "script", kServe);
  const std::string script =
      "const messages = " + std::to_string(messages) + ";\n" + kShownMessages + kLongChat;
  // The program runs as long as the chat takes (bounded: a second a message
  // at most, and ten minutes more).
  env_ = {{"KORVEL_DESKTOP_PROBE_CLOUD", cloud.url()},
          {"KORVEL_DESKTOP_PROBE_SCRIPT_AT", std::string("korvel-app://localhost") + kChatRoute},
          {"KORVEL_TEST_RUN_TENTHS", std::to_string(10 * (messages + 600))}};
  const auto began = std::chrono::steady_clock::now();
  start(link, script, Driver::Run, Program::AppCopy);
  ASSERT_TRUE(probe_shot("prepared").is_object()) << file("nav.log") << err_tail();
  for (int sent = 10; sent < messages + 10; sent += 10) {
    const int at = std::min(sent, messages);
    nlohmann::json progress = probe_shot("sent-" + std::to_string(at));
    if (!progress.is_object()) progress = probe_shot("sent-" + std::to_string(at));
    ASSERT_TRUE(progress.is_object())
        << "no record after " << at << " messages: " << probe_shot("stuck").dump() << err_tail();
    EXPECT_EQ(progress["wrong"], nlohmann::json::array()) << progress.dump();
  }
  std::cerr << messages << " messages answered in "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                began)
                   .count()
            << " s\n";
  // Every question and its answer kept, in order, in the one chat.
  std::vector<std::pair<std::string, std::string>> want;
  for (int i = 1; i <= messages; ++i) {
    want.emplace_back("user", "message " + std::to_string(i));
    want.emplace_back("assistant", "hello");
  }
  StoredChat stored;
  wait_for([&] {
    stored = stored_chat(chat_dir_of(dir_.path()));
    return stored.events.size() >= want.size();
  });
  EXPECT_EQ(stored.events, want) << err_tail();
  EXPECT_EQ(stored.sessions, 1);
  ASSERT_TRUE(pid_ > 0 && process_runs(pid_)) << "the program ended in the chat" << err_tail();
  stop();
  EXPECT_EQ(file("first.rc"), "0\n") << err_tail();
}

// Page commands whose replies come 35 s after they were asked (the server
// holds its answer), while the chat goes on and the page's memory turns over:
// each reply reaches its own call, and the program lives on.
constexpr const char* kLateReplies = R"JS(
  (async () => {
    const pause = () => new Promise(r => setTimeout(r, 50));
    const shot = (name, extra) => { document.title = `probe-shot ${name} ` + JSON.stringify(extra); };
    const has = (re) => re.test(document.body.innerText);
    for (let i = 0; i < 1800 && !(document.querySelector('form.composer') && has(/Waiting for Korvel Agent to connect|Runs on this computer/)); i++) await pause();
    // A turn has ended once its completion frame came (the streamed answer
    // shows before that).
    let completed = 0;
    window.__KORVEL__.listen('chat://frame', (e) => { if (e.payload?.result === 'chat_message_completed') completed++; });
    const send = async (text, answers) => {
      const form = document.querySelector('form.composer');
      form.querySelector('textarea').value = text;
      form.requestSubmit();
      const done = () => completed >= answers &&
                         shown().filter(m => m === 'assistant: assistanthello').length === answers &&
                         shown().includes(`user: user${text}`);
      for (let i = 0; i < 1800 && !done(); i++) await pause();
      return done();
    };
    // A request of the page's native HTTP path, framed as the page's own
    // transport frames it: its reply is the server's status.
    const ask = (id) => {
      const head = new TextEncoder().encode(JSON.stringify({
        id, url: window.__KORVEL_NATIVE_HTTP__ + '/api/v1/users/me/', method: 'GET', headers: [],
        hasBody: false, timeoutMs: 120000}));
      const frame = new Uint8Array(4 + head.length);
      new DataView(frame.buffer).setUint32(0, head.length, false);
      frame.set(head, 4);
      return window.__KORVEL__.invoke('desktop_api_request', frame).then((reply) => {
        const bytes = new Uint8Array(reply);
        const n = new DataView(bytes.buffer).getUint32(0, false);
        return {id, status: JSON.parse(new TextDecoder().decode(bytes.subarray(4, 4 + n))).status};
      }, (e) => ({id, err: String(e)}));
    };
    shot('prepared', {sent: await send('before', 1)});
    if (!await awaitGo()) return;
    const t0 = Date.now();
    const late = [ask('late-1'), ask('late-2')];
    // While they wait: chat, and make garbage, so that the page's script
    // memory is collected more than once before the replies come.
    const during = [];
    let garbage = 0;
    for (let n = 2; Date.now() - t0 < 37000; n++) {
      during.push(await send(`during ${n}`, n));
      for (let i = 0; i < 20; i++) garbage += new Array(100000).fill(n).length;
    }
    const replies = await Promise.all(late);
    const after = await send('after', during.length + 2);
    shot('done', {replies, during, after, waited: Date.now() - t0, garbage: garbage > 0});
  })();
)JS";

TEST_F(DesktopDisplay, RepliesThatComeLongAfterTheCallReachTheirCallsWhileTheChatGoesOn) {
  korvel::testing::FakeCloudProcess cloud(KORVEL_FAKE_CLOUD_PROGRAM);
  ASSERT_FALSE(cloud.url().empty());
  const std::string link = sign_in_link(cloud, kChatRoute);
  ASSERT_FALSE(link.empty());
  with_agent();
  testing::write_file(app_dir() / "bin" / "script", kServe);
  const std::string script = std::string(kAwaitGo) + kShownMessages + kLateReplies;
  env_ = {{"KORVEL_DESKTOP_PROBE_CLOUD", cloud.url()},
          {"KORVEL_DESKTOP_PROBE_SCRIPT_AT", std::string("korvel-app://localhost") + kChatRoute},
          {"KORVEL_TEST_RUN_TENTHS", "6000"}};
  start(link, script, Driver::Run, Program::AppCopy);
  nlohmann::json prepared = probe_shot("prepared");
  ASSERT_TRUE(prepared.is_object()) << file("nav.log") << err_tail();
  ASSERT_EQ(prepared["sent"], true) << prepared.dump() << err_tail();
  // The server holds its answer to each of the two reads for 35 s.
  cloud.control(
      "POST", "/__fake/faults",
      {{"endpoint", "users_me"}, {"times", 2}, {"fault", {{"kind", "pass"}, {"delay_ms", 35000}}}});
  ASSERT_TRUE(signal_go(dir_.path()));
  nlohmann::json done;
  for (int i = 0; i < 3 && !done.is_object(); ++i) done = probe_shot("done");
  ASSERT_TRUE(done.is_object()) << err_tail();
  EXPECT_GE(done["waited"].get<int>(), 35000) << done.dump();
  for (const auto& r : done["replies"]) EXPECT_TRUE(r.contains("status")) << done.dump();
  EXPECT_EQ(done["replies"][0]["id"], "late-1") << done.dump();
  EXPECT_EQ(done["replies"][1]["id"], "late-2") << done.dump();
  EXPECT_FALSE(done["during"].empty()) << done.dump();
  for (const auto& sent : done["during"]) EXPECT_EQ(sent, true) << done.dump();
  EXPECT_EQ(done["after"], true) << done.dump();
  int held = 0;
  for (const auto& r : cloud.requests("users_me"))
    held += r.value("path", "") == "/api/v1/users/me/";
  EXPECT_EQ(held, 2) << cloud.requests("users_me").dump();
  ASSERT_TRUE(pid_ > 0 && process_runs(pid_)) << "the program ended" << err_tail();
  stop();
  EXPECT_EQ(file("first.rc"), "0\n") << err_tail();
}

}  // namespace
}  // namespace korvel::desktop
