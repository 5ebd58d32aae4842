// The real korvel_desktop on a virtual display with the real `korvel` and the
// fake Codex: chats from the page, their answers and their history.
#include "desktop/src/shell/desktop_display_fixture.h"

namespace korvel::desktop {
namespace {

// A chat from the shell's own page: signed in through the hand-off, the page
// prepares the built-in agent (the real `korvel` bootstraps, enrolls and runs
// its daemon against the fake cloud, with the fake Codex as its engine), sends
// a message, shows the answer, and keeps both in history.db. The message goes
// as soon as the composer is drawn, while the page still prepares the agent
// and makes its first chat, or once the agent is prepared.
class DesktopChatDisplay : public DesktopDisplay, public ::testing::WithParamInterface<bool> {};

TEST_P(DesktopChatDisplay, ChatFromThePageReachesTheAgentAndIsStoredInHistory) {
  const bool wait_until_prepared = GetParam();
  korvel::testing::FakeCloudProcess cloud(KORVEL_FAKE_CLOUD_PROGRAM);
  ASSERT_FALSE(cloud.url().empty());
  const std::string chat = kChatRoute;
  const std::string link = sign_in_link(cloud, chat);
  ASSERT_FALSE(link.empty());
  with_agent();

  // Types into the chat's composer, waits for the answer, and reports what the
  // page shows, with the chat frames the shell delivered (for a failure).
  const std::string script = std::string("const waitUntilPrepared = ") +
                             (wait_until_prepared ? "true" : "false") + ";\n" + R"JS(
    (async () => {
      const pause = () => new Promise(r => setTimeout(r, 100));
      const report = (out) => { location.href = '/result?r=' + encodeURIComponent(JSON.stringify(out)); };
      const shown = () => Array.from(document.querySelectorAll('ul.messages li')).map(li => li.className + ': ' + li.textContent);
      const frames = [];
      const t0 = Date.now();
      window.__KORVEL__.listen('chat://frame', (e) => frames.push(`${Date.now() - t0} ${e.payload?.result} ${e.payload?.data?.kind ?? ''}`));
      window.__KORVEL__.listen('chat://error', (e) => frames.push(`${Date.now() - t0} error ${JSON.stringify(e.payload)}`));
      try {
        let form = null;
        for (let i = 0; i < 300 && !(form = document.querySelector('form.composer')); i++) await pause();
        if (!form) return report({failed: 'no composer', text: document.body.innerText});
        // Prepared: the notice has moved on from "Preparing".
        const prepared = () => /Waiting for Korvel Agent to connect|Runs on this computer/.test(document.body.innerText);
        if (waitUntilPrepared) {
          for (let i = 0; i < 400 && !prepared(); i++) await pause();
          if (!prepared()) return report({failed: 'never prepared', text: document.body.innerText});
        }
        form = document.querySelector('form.composer');
        form.querySelector('textarea').value = 'hello';
        form.requestSubmit();
        frames.push(`${Date.now() - t0} sent`);
        // Until both sides of the turn are in the list as stored (the user's
        // message is stored once the agent took it; the streamed answer may
        // show first).
        const done = () => shown().includes('user: userhello') && shown().some(m => m.startsWith('assistant') && m.includes('Hi there')) && !shown().some(m => m.includes('outgoing'));
        for (let i = 0; i < 400 && !done(); i++) await pause();
        report({messages: shown(), text: document.body.innerText, frames});
      } catch (e) { report({failed: String(e), frames}); }
    })();
  )JS";
  env_ = {{"KORVEL_DESKTOP_PROBE_CLOUD", cloud.url()},
          {"KORVEL_DESKTOP_PROBE_SCRIPT_AT", "korvel-app://localhost" + chat}};
  start(link, script, Driver::Run, Program::AppCopy);
  const bool came = wait_for([&] {
    auto d = dom();
    return d && d->value("url", "").starts_with("korvel-app://localhost/result?r=");
  });
  ASSERT_TRUE(came) << err_tail() << file("nav.log");
  std::string url = (*dom())["url"];
  gchar* raw = g_uri_unescape_string(url.substr(url.find("?r=") + 3).c_str(), nullptr);
  ASSERT_NE(raw, nullptr);
  auto shown = nlohmann::json::parse(raw, nullptr, false);
  g_free(raw);
  ASSERT_TRUE(shown.contains("messages")) << shown.dump() << err_tail();
  // Both sides of the turn kept in the desktop's chat history, in the one
  // chat the page made.
  expect_answered_and_stored(shown);
  EXPECT_EQ(stored_chat(chat_dir_of(dir_.path())).sessions, 1);
  stop();
  // The turn went through the enrolled daemon's engine: the fake Codex got the message.
  const std::string engine = testing::read_file(app_dir() / "bin" / "record");
  EXPECT_NE(engine.find("turn/start"), std::string::npos) << engine << err_tail();
  EXPECT_NE(engine.find("hello"), std::string::npos) << engine;
  int enrollments = 0;
  for (const auto& r : cloud.requests("web"))
    enrollments += r.value("path", "") == "/api/v1/runner/dev-machines/desktop-enroll/" &&
                   r.value("method", "") == "POST" && r.value("status", 0) == 200;
  EXPECT_EQ(enrollments, 1) << cloud.requests("web").dump();
}

INSTANTIATE_TEST_SUITE_P(SendTimes, DesktopChatDisplay, ::testing::Values(false, true),
                         [](const auto& info) {
                           return std::string(info.param ? "OnceTheAgentIsPrepared"
                                                         : "AsSoonAsTheComposerIsDrawn");
                         });

// A chat open when the cloud stops: the page's project read says the cloud
// cannot be reached, and a message sent then still reaches the workspace's
// daemon and its agent (the chat's ensure uses the project it already knows).
TEST_F(DesktopDisplay, AChatSendReachesTheDaemonWhileTheCloudHangs) {
  korvel::testing::FakeCloudProcess cloud(KORVEL_FAKE_CLOUD_PROGRAM);
  ASSERT_FALSE(cloud.url().empty());
  const std::string link = sign_in_link(cloud, kChatRoute);
  ASSERT_FALSE(link.empty());
  with_agent();
  const char* script = R"JS(
    (async () => {
      const pause = () => new Promise(r => setTimeout(r, 100));
      const t0 = Date.now();
      const shot = (name, extra = {}) => { document.title = `probe-shot ${name} ` + JSON.stringify({ms: Date.now() - t0, ...extra}); };
      const has = (re) => re.test(document.body.innerText);
      const shown = () => Array.from(document.querySelectorAll('ul.messages li')).map(li => li.className + ': ' + li.textContent);
      for (let i = 0; i < 900 && !(document.querySelector('form.composer') && has(/Waiting for Korvel Agent to connect|Runs on this computer/)); i++) await pause();
      shot('prepared');
      // The test stops the cloud now; the project read every 5 s then runs
      // into its time limit.
      for (let i = 0; i < 900 && !has(/Korvel can't reach the server/); i++) await pause();
      shot('unreachable');
      const form = document.querySelector('form.composer');
      form.querySelector('textarea').value = 'hello';
      form.requestSubmit();
      // Until the turn has ended and the list holds both sides of it (the
      // streamed answer alone may show first).
      const done = () => shown().includes('user: userhello') && shown().some(m => m.startsWith('assistant') && m.includes('Hi there'));
      for (let i = 0; i < 900 && !done(); i++) await pause();
      shot('answered', {messages: shown()});
    })();
  )JS";
  env_ = {{"KORVEL_DESKTOP_PROBE_CLOUD", cloud.url()},
          {"KORVEL_DESKTOP_PROBE_SCRIPT_AT", std::string("korvel-app://localhost") + kChatRoute}};
  start(link, script, Driver::Run, Program::AppCopy);
  ASSERT_TRUE(probe_shot("prepared").is_object()) << file("nav.log") << err_tail();
  Stopped hung(cloud.pid());
  nlohmann::json unreachable = probe_shot("unreachable");
  ASSERT_TRUE(unreachable.is_object()) << err_tail();
  keep_shot("unreachable", "chat-unreachable.png");
  // The message reaches the agent through the daemon while the cloud is
  // still stopped.
  const fs::path record = app_dir() / "bin" / "record";
  ASSERT_TRUE(wait_for([&] {
    return testing::read_file(record).find("hello") != std::string::npos;
  })) << testing::read_file(record)
      << err_tail();
  // The answer is shown and both sides kept once the turn ends; the daemon's
  // own reports of the turn go to the cloud, so that end is waited for with
  // the cloud answering again.
  hung.resume();
  expect_answered_and_stored(probe_shot("answered"));
  stop();
}

// A send that fails before it reaches the agent (the cloud does not know the
// workspace) stores nothing and says why in words; "Try again", once the
// workspace exists, stores the message once.
TEST_F(DesktopDisplay, ASendThatFailsBeforeTheAgentIsNotStoredAndItsRetryStoresItOnce) {
  korvel::testing::FakeCloudProcess cloud(KORVEL_FAKE_CLOUD_PROGRAM);
  ASSERT_FALSE(cloud.url().empty());
  const std::string route = "/ghost/runners/chat/korvel-builtin";
  const std::string link = sign_in_link(cloud, route);
  ASSERT_FALSE(link.empty());
  with_agent();
  const std::string script = std::string(kShownMessages) + R"JS(
    (async () => {
      const pause = () => new Promise(r => setTimeout(r, 100));
      const shot = (name, extra) => { document.title = `probe-shot ${name} ` + JSON.stringify(extra); };
      let form = null;
      for (let i = 0; i < 300 && !(form = document.querySelector('form.composer')); i++) await pause();
      if (!form) return shot('failed', {text: document.body.innerText});
      form.querySelector('textarea').value = 'hello';
      form.requestSubmit();
      for (let i = 0; i < 900 && !shown().some(m => m.includes('Not sent')); i++) await pause();
      shot('failed', {messages: shown(), composer: document.querySelector('form.composer textarea').value});
      // Tried again until the agent answers (the test adds the workspace).
      for (let i = 0; i < 900 && !shown().some(m => m.startsWith('assistant') && m.includes('Hi there')); i++) {
        const again = Array.from(document.querySelectorAll('ul.messages button')).find(b => b.textContent === 'Try again');
        if (again) again.click();
        await pause();
      }
      for (let i = 0; i < 100 && shown().some(m => m.includes('outgoing')); i++) await pause();
      shot('answered', {messages: shown()});
    })();
  )JS";
  env_ = {{"KORVEL_DESKTOP_PROBE_CLOUD", cloud.url()},
          {"KORVEL_DESKTOP_PROBE_SCRIPT_AT", "korvel-app://localhost" + route}};
  start(link, script, Driver::Run, Program::AppCopy);
  nlohmann::json failed = probe_shot("failed");
  ASSERT_TRUE(failed.contains("messages")) << failed.dump() << err_tail();
  EXPECT_EQ(failed["messages"],
            nlohmann::json::array(
                {"user outgoing failed: userhello · Not sent: This workspace was not found on the "
                 "server. Check its name, or ask to be added to it. Try again"}))
      << failed.dump();
  EXPECT_EQ(failed["composer"], "hello");
  EXPECT_EQ(failed["page_text"].get<std::string>().find("workspace_not_found"), std::string::npos)
      << failed.dump();
  EXPECT_TRUE(stored_chat(chat_dir_of(dir_.path())).events.empty());
  keep_shot("failed", "send-not-sent.png");

  cloud.control("POST", "/__fake/workspaces", {{"slug", "ghost"}, {"name", "Ghost"}});
  cloud.control("POST", "/__fake/projects",
                {{"workspace", "ghost"}, {"identifier", "GHO"}, {"name", "Ghost"}});
  expect_answered_and_stored(probe_shot("answered"));
  stop();
}

// With history.db held by another process (this test's), a message shows at
// once as sending and reaches the agent; it is stored once the writer lets go.
// Held past the question's wait, the question's write gives up (the page says
// it was not saved) while the agent answers; the answer's write then stores
// the question first, once the other process lets go, and the page shows both
// as kept. The program lives on through the failed write.
class DesktopHeldHistory : public DesktopDisplay, public ::testing::WithParamInterface<bool> {};

TEST_P(DesktopHeldHistory, AMessageIsKeptBeforeItsAnswerWhileAnotherProcessHoldsTheHistory) {
  const bool past_the_wait = GetParam();
  korvel::testing::FakeCloudProcess cloud(KORVEL_FAKE_CLOUD_PROGRAM);
  ASSERT_FALSE(cloud.url().empty());
  const std::string link = sign_in_link(cloud, kChatRoute);
  ASSERT_FALSE(link.empty());
  const std::string account =
      cloud.control("POST", "/__fake/sign-in-codes", {{"state", "unused"}})["user_id"];
  with_agent();
  const std::string script = std::string("const pastTheWait = ") +
                             (past_the_wait ? "true" : "false") + ";\n" + kAwaitGo +
                             kShownMessages + R"JS(
    (async () => {
      const pause = () => new Promise(r => setTimeout(r, 100));
      const shot = (name, extra) => { document.title = `probe-shot ${name} ` + JSON.stringify(extra); };
      const has = (re) => re.test(document.body.innerText);
      for (let i = 0; i < 900 && !(document.querySelector('form.composer') && has(/Waiting for Korvel Agent to connect|Runs on this computer/)); i++) await pause();
      shot('prepared', {});
      if (!await awaitGo()) return;
      const form = document.querySelector('form.composer');
      form.querySelector('textarea').value = 'hello';
      form.requestSubmit();
      if (pastTheWait)
        for (let i = 0; i < 900 && !shown().some(m => m.includes('Sent, not saved')); i++) await pause();
      shot('held', {messages: shown()});
      const done = () => shown().includes('user: userhello') && shown().some(m => m.startsWith('assistant') && m.includes('Hi there'));
      for (let i = 0; i < 900 && !done(); i++) await pause();
      for (let i = 0; i < 100 && shown().some(m => m.includes('outgoing')); i++) await pause();
      shot('answered', {messages: shown()});
    })();
  )JS";
  env_ = {{"KORVEL_DESKTOP_PROBE_CLOUD", cloud.url()},
          {"KORVEL_DESKTOP_PROBE_SCRIPT_AT", std::string("korvel-app://localhost") + kChatRoute}};
  start(link, script, Driver::Run, Program::AppCopy);
  ASSERT_TRUE(probe_shot("prepared").is_object()) << err_tail();
  auto db = chat::open_chat_history(chat_dir_of(dir_.path()), account);
  ASSERT_TRUE(db.ok()) << db.error().message();
  ASSERT_EQ(sqlite3_exec(db->handle(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_TRUE(signal_go(dir_.path()));
  nlohmann::json held = probe_shot("held");
  if (past_the_wait) {
    // The answer may be streaming below it.
    ASSERT_TRUE(held["messages"].is_array() && !held["messages"].empty()) << held.dump();
    EXPECT_EQ(held["messages"][0],
              "user outgoing unsaved: userhello · Sent, not saved: Sent to the agent, but not "
              "saved in the chat history: chat history: database is locked")
        << held.dump() << err_tail();
  } else {
    EXPECT_EQ(held["messages"],
              nlohmann::json::array({"user outgoing sending: userhello · Sending…"}))
        << held.dump() << err_tail();
  }
  // The agent has the message while the history is still held, and nothing
  // is stored meanwhile: no answer without its question.
  const fs::path record = app_dir() / "bin" / "record";
  EXPECT_TRUE(wait_for([&] {
    return testing::read_file(record).find("hello") != std::string::npos;
  })) << err_tail();
  EXPECT_TRUE(stored_chat(chat_dir_of(dir_.path())).events.empty());
  sqlite3_exec(db->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  expect_answered_and_stored(probe_shot("answered"));
  stop();
  EXPECT_EQ(file("first.rc"), "0\n") << "the program ended by itself, unharmed" << err_tail();
}

INSTANTIATE_TEST_SUITE_P(Hold, DesktopHeldHistory, ::testing::Values(false, true),
                         [](const auto& info) {
                           return std::string(info.param ? "PastTheQuestionsWait"
                                                         : "UntilTheAgentHasIt");
                         });

// A turn the history refuses (an insert trigger of another process's making
// refuses every event): the question shows as sent and not saved, and the
// answer stays on screen after it, marked not saved. Once the history takes
// events again the next turn is stored, and the two unsaved rows keep their
// place before it.
TEST_F(DesktopDisplay, AnAnswerTheHistoryRefusedStaysAfterItsQuestionAndBeforeLaterTurns) {
  korvel::testing::FakeCloudProcess cloud(KORVEL_FAKE_CLOUD_PROGRAM);
  ASSERT_FALSE(cloud.url().empty());
  const std::string link = sign_in_link(cloud, kChatRoute);
  ASSERT_FALSE(link.empty());
  const std::string account =
      cloud.control("POST", "/__fake/sign-in-codes", {{"state", "unused"}})["user_id"];
  with_agent();
  testing::write_file(app_dir() / "bin" / "script", "serve\n");
  const std::string script = std::string(kShownMessages) + R"JS(
    (async () => {
      const pause = () => new Promise(r => setTimeout(r, 100));
      const shot = (name, extra) => { document.title = `probe-shot ${name} ` + JSON.stringify(extra); };
      const has = (re) => re.test(document.body.innerText);
      // The test's go-ahead: the n-th chat session of the account "go-signal".
      const go = async (n) => {
        for (let i = 0; i < 900; i++) {
          if ((await window.__KORVEL__.invoke('chat_list_sessions', {account: 'go-signal'})).length >= n) return true;
          await pause();
        }
        return false;
      };
      const send = (text) => {
        const form = document.querySelector('form.composer');
        form.querySelector('textarea').value = text;
        form.requestSubmit();
      };
      for (let i = 0; i < 900 && !(document.querySelector('form.composer') && has(/Waiting for Korvel Agent to connect|Runs on this computer/)); i++) await pause();
      shot('prepared', {});
      if (!await go(1)) return;
      send('hello');
      // The streamed answer's row gives way to the unsaved one in a render of
      // its own: the screen is read once it has.
      const settled = () => shown().some(m => m.startsWith('assistant outgoing unsaved')) &&
                            !shown().includes('assistant: assistanthello');
      for (let i = 0; i < 900 && !settled(); i++) await pause();
      shot('unsaved', {messages: shown()});
      if (!await go(2)) return;
      send('again');
      for (let i = 0; i < 900 && !shown().includes('assistant: assistanthello'); i++) await pause();
      for (let i = 0; i < 100 && shown().some(m => / outgoing (sending|delivered|sent)/.test(m)); i++) await pause();
      shot('later', {messages: shown()});
    })();
  )JS";
  env_ = {{"KORVEL_DESKTOP_PROBE_CLOUD", cloud.url()},
          {"KORVEL_DESKTOP_PROBE_SCRIPT_AT", std::string("korvel-app://localhost") + kChatRoute}};
  start(link, script, Driver::Run, Program::AppCopy);
  ASSERT_TRUE(probe_shot("prepared").is_object()) << err_tail();
  auto db = chat::open_chat_history(chat_dir_of(dir_.path()), account);
  ASSERT_TRUE(db.ok()) << db.error().message();
  ASSERT_EQ(sqlite3_exec(db->handle(),
                         "CREATE TRIGGER refuse BEFORE INSERT ON events BEGIN "
                         "SELECT RAISE(ABORT, 'inserts refused'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db->handle());
  ASSERT_TRUE(signal_go(dir_.path()));
  nlohmann::json unsaved = probe_shot("unsaved");
  ASSERT_TRUE(unsaved["messages"].is_array()) << unsaved.dump() << err_tail();
  const auto& rows = unsaved["messages"];
  ASSERT_EQ(rows.size(), 2u) << unsaved.dump();
  EXPECT_TRUE(rows[0].get<std::string>().starts_with(
      "user outgoing unsaved: userhello · Sent, not saved: Sent to the agent, but not saved"))
      << unsaved.dump();
  EXPECT_TRUE(rows[1].get<std::string>().starts_with(
      "assistant outgoing unsaved: assistanthello · Not saved: Neither your message nor this "
      "answer was saved in the chat history:"))
      << unsaved.dump();
  EXPECT_NE(rows[1].get<std::string>().find("inserts refused"), std::string::npos)
      << unsaved.dump();
  keep_shot("unsaved", "answer-not-saved.png");
  EXPECT_TRUE(stored_chat(chat_dir_of(dir_.path())).events.empty());

  ASSERT_EQ(sqlite3_exec(db->handle(), "DROP TRIGGER refuse", nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_TRUE(signal_go(dir_.path()));
  nlohmann::json later = probe_shot("later");
  ASSERT_TRUE(later["messages"].is_array()) << later.dump() << err_tail();
  ASSERT_EQ(later["messages"].size(), 4u) << later.dump();
  EXPECT_EQ(later["messages"][0], rows[0]) << later.dump();
  EXPECT_EQ(later["messages"][1], rows[1]) << later.dump();
  EXPECT_EQ(later["messages"][2], "user: useragain") << later.dump();
  EXPECT_EQ(later["messages"][3], "assistant: assistanthello") << later.dump();
  StoredChat stored;
  wait_for([&] {
    stored = stored_chat(chat_dir_of(dir_.path()));
    return stored.events.size() >= 2;
  });
  const std::vector<std::pair<std::string, std::string>> want = {{"user", "again"},
                                                                 {"assistant", "hello"}};
  EXPECT_EQ(stored.events, want) << err_tail();
  stop();
  EXPECT_EQ(file("first.rc"), "0\n") << err_tail();
}

// A history.db that is no database (written over by another program): the
// chat page says once that it was set aside, and a message sent then is
// answered and kept in the new history beside the old file.
TEST_F(DesktopDisplay, ADamagedHistoryIsSetAsideAndTheChatWorks) {
  korvel::testing::FakeCloudProcess cloud(KORVEL_FAKE_CLOUD_PROGRAM);
  ASSERT_FALSE(cloud.url().empty());
  const std::string link = sign_in_link(cloud, kChatRoute);
  ASSERT_FALSE(link.empty());
  const std::string account =
      cloud.control("POST", "/__fake/sign-in-codes", {{"state", "unused"}})["user_id"];
  const fs::path account_dir = chat_dir_of(dir_.path()) / chat::chat_account_folder_name(account);
  fs::create_directories(account_dir);
  const std::string damaged(8192, 'x');
  testing::write_file(account_dir / "history.db", damaged);
  with_agent();
  const std::string script = std::string(kShownMessages) + R"JS(
    (async () => {
      const pause = () => new Promise(r => setTimeout(r, 100));
      const shot = (name, extra) => { document.title = `probe-shot ${name} ` + JSON.stringify(extra); };
      const has = (re) => re.test(document.body.innerText);
      for (let i = 0; i < 900 && !(document.querySelector('form.composer') && has(/Waiting for Korvel Agent to connect|Runs on this computer/)); i++) await pause();
      for (let i = 0; i < 100 && !document.querySelector('.error'); i++) await pause();
      shot('opened', {notice: document.querySelector('.error')?.textContent ?? null});
      const form = document.querySelector('form.composer');
      form.querySelector('textarea').value = 'hello';
      form.requestSubmit();
      const done = () => shown().includes('user: userhello') && shown().some(m => m.startsWith('assistant') && m.includes('Hi there'));
      for (let i = 0; i < 900 && !done(); i++) await pause();
      for (let i = 0; i < 100 && shown().some(m => m.includes('outgoing')); i++) await pause();
      shot('answered', {messages: shown()});
    })();
  )JS";
  env_ = {{"KORVEL_DESKTOP_PROBE_CLOUD", cloud.url()},
          {"KORVEL_DESKTOP_PROBE_SCRIPT_AT", std::string("korvel-app://localhost") + kChatRoute}};
  start(link, script, Driver::Run, Program::AppCopy);
  nlohmann::json opened = probe_shot("opened");
  ASSERT_TRUE(opened.is_object()) << file("nav.log") << err_tail();
  ASSERT_TRUE(opened["notice"].is_string()) << opened.dump();
  const std::string notice = opened["notice"];
  EXPECT_NE(notice.find("The chat history on this computer could not be read. It was kept as "
                        "history.db.damaged-"),
            std::string::npos)
      << notice;
  expect_answered_and_stored(probe_shot("answered"));
  stop();
  // The damaged file is kept as it was, under its new name.
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(account_dir))
    if (e.path().filename().string().starts_with("history.db.damaged-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(testing::read_file(aside[0]), damaged);
  EXPECT_EQ(file("doms.jsonl").find("Not sent"), std::string::npos);
}

// A chat of 10,000 messages opens at its newest message, with only the newest
// page read; scrolling to the top reads the page before it, and the message
// that was at the top stays in view.
TEST_F(DesktopDisplay, ALongChatOpensAtItsNewestMessageAndReadsOlderOnesOnScroll) {
  korvel::testing::FakeCloudProcess cloud(KORVEL_FAKE_CLOUD_PROGRAM);
  ASSERT_FALSE(cloud.url().empty());
  const std::string link = sign_in_link(cloud, kChatRoute);
  ASSERT_FALSE(link.empty());
  const std::string account =
      cloud.control("POST", "/__fake/sign-in-codes", {{"state", "unused"}})["user_id"];
  const fs::path chat_dir = dir_ / "data" / "dev.korvel.Desktop" / "managed" / "chat";
  constexpr int kMessages = 10000;
  {
    auto session = chat::chat_create_session(
        chat_dir, account,
        chat::NewChatSession{
            .title = "", .workspace = "acme", .project = "korvel-builtin", .engine_version = ""});
    ASSERT_TRUE(session.ok()) << session.error().message();
    auto db = chat::open_chat_history(chat_dir, account);
    ASSERT_TRUE(db.ok()) << db.error().message();
    sqlite3* h = db->handle();
    ASSERT_EQ(sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(h,
                                 "INSERT INTO events (id, session_id, seq, role, content, "
                                 "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                 -1, &insert, nullptr),
              SQLITE_OK);
    for (int i = 1; i <= kMessages; ++i) {
      const std::string id = "e-" + std::to_string(i), content = "message " + std::to_string(i);
      sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, session->id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, 3, i);
      sqlite3_bind_text(insert, 4, i % 2 ? "user" : "assistant", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 5, content.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, 6, session->created_at + i);
      ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE) << sqlite3_errmsg(h);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    ASSERT_EQ(
        sqlite3_exec(
            h,
            ("UPDATE sessions SET updated_at = updated_at + " + std::to_string(kMessages)).c_str(),
            nullptr, nullptr, nullptr),
        SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  const char* script = R"JS(
    (async () => {
      const pause = () => new Promise(r => setTimeout(r, 100));
      const items = () => Array.from(document.querySelectorAll('ul.messages li'));
      const list = () => document.querySelector('ul.messages');
      // What the reader sees: the messages inside the list's box.
      const view = () => {
        const box = list().getBoundingClientRect();
        const seen = items().filter(li => { const r = li.getBoundingClientRect(); return r.bottom > box.top && r.top < box.bottom; });
        return {count: items().length, first: seen[0]?.textContent, last: seen.at(-1)?.textContent,
                atEnd: list().scrollHeight - list().scrollTop - list().clientHeight <= 8};
      };
      const shot = (name, extra) => { document.title = `probe-shot ${name} ` + JSON.stringify(extra); };
      for (let i = 0; i < 900 && items().length === 0; i++) await pause();
      await pause();
      shot('opened', view());
      // Only so that its picture is taken before the list moves.
      await new Promise(r => setTimeout(r, 500));
      const top = items()[0]?.textContent;
      list().scrollTop = 0;
      for (let i = 0; i < 300 && items()[0]?.textContent === top; i++) await pause();
      await pause();
      shot('older', {...view(), scrolledTo: top});
    })();
  )JS";
  env_ = {{"KORVEL_DESKTOP_PROBE_CLOUD", cloud.url()},
          {"KORVEL_DESKTOP_PROBE_SCRIPT_AT", std::string("korvel-app://localhost") + kChatRoute}};
  start(link, script);
  nlohmann::json opened = probe_shot("opened");
  ASSERT_TRUE(opened.is_object()) << file("nav.log") << err_tail();
  EXPECT_EQ(opened["atEnd"], true) << opened.dump();
  EXPECT_EQ(opened["last"], "assistantmessage 10000") << opened.dump();
  EXPECT_EQ(opened["count"], 100) << opened.dump();
  keep_shot("opened", "long-chat.png");
  nlohmann::json older = probe_shot("older");
  ASSERT_TRUE(older.is_object()) << err_tail();
  EXPECT_EQ(older["count"], 200) << older.dump();
  EXPECT_EQ(older["atEnd"], false) << older.dump();
  // The message that was at the top before the older page came is still in view.
  EXPECT_EQ(older["scrolledTo"], "usermessage 9901") << older.dump();
  EXPECT_EQ(older["first"], older["scrolledTo"]) << older.dump();
  stop();
}

}  // namespace
}  // namespace korvel::desktop
