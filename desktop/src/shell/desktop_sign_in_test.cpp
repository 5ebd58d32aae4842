// The real korvel_desktop on a virtual display: the sign-in hand-off through
// the user's browser and the link scheme, and the start page while the cloud
// does not answer.
#include "desktop/src/shell/desktop_display_fixture.h"

namespace korvel::desktop {
namespace {

TEST_F(DesktopDisplay, SignInHandOffSpendsItsCodeOnceAndLoadsTheReturnPageOnce) {
  korvel::testing::FakeCloudProcess cloud(KORVEL_FAKE_CLOUD_PROGRAM);
  ASSERT_FALSE(cloud.url().empty());
  struct Case {
    std::string return_to, landed;
  };
  const Case cases[] = {
      {"/acme?tab=runs", "korvel-app://localhost/acme?tab=runs"},
      {"", "korvel-app://localhost/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.return_to);
    fs::remove_all(probe());
    fs::create_directories(probe());
    // A fresh web view store: the cookie the last row's exchange set carries an
    // expiry, so it would sign this row's first page in before the hand-off.
    fs::remove_all(dir_ / "data");
    cloud.control("DELETE", "/__fake/requests");
    nlohmann::json issued = cloud.control("POST", "/__fake/sign-in-codes",
                                          {{"state", "st-1"}, {"return_to", c.return_to}});
    ASSERT_TRUE(issued.is_object() && issued.contains("code")) << issued.dump();
    env_ = {{"KORVEL_DESKTOP_PROBE_CLOUD", cloud.url()}};
    start("korvel://auth/callback?code=" + issued["code"].get<std::string>() + "&state=st-1");
    // The page the cloud sent the user back to, under the app origin, reads the
    // session user with the cookie the exchange set.
    ASSERT_TRUE(wait_for([&] {
      return count_lines(file("nav.log"), "loaded " + c.landed) > 0 &&
             hand_off_requests(cloud).signed_in_reads > 0 && !file("second.rc").empty();
    })) << file("first.err")
        << file("nav.log") << cloud.requests("web").dump();
    stop();
    const std::string nav = file("nav.log");
    EXPECT_EQ(count_lines(nav, "loaded " + c.landed), 1) << nav << file("first.err");
    EXPECT_EQ(count_lines(nav, "loaded " + cloud.url(), true), 0) << nav;
    // The landed page ran once: one check of the session user.
    EXPECT_EQ(hand_off_requests(cloud).signed_in_reads, 1) << nav;
    EXPECT_EQ(hand_off_requests(cloud).exchanges, std::vector<int>{302}) << nav;
    EXPECT_EQ(file("first.err").find("invalid_grant"), std::string::npos) << file("first.err");
    // The exchange's redirect back is the sign-in's own, not a blocked navigation.
    EXPECT_EQ(file("first.err").find("nav: blocked server host navigation"), std::string::npos)
        << file("first.err");
    EXPECT_NE(file("first.err").find("nav: sign-in returns to " + c.landed), std::string::npos)
        << file("first.err");
  }
}

// A sign-in code the cloud refuses (here: one it never issued) shows the
// bundle's sign-in card with what went wrong, never the cloud's JSON; the
// window's Home item (Alt+Home) still takes it to the front end's start.
TEST_F(DesktopDisplay, ARefusedSignInCodeShowsTheSignInCardAndHomeReturnsToTheStart) {
  korvel::testing::FakeCloudProcess cloud(KORVEL_FAKE_CLOUD_PROGRAM);
  ASSERT_FALSE(cloud.url().empty());
  const fs::path go = dir_ / "home";
  const std::string card = "korvel-app://localhost/sign-in?error=sign_in_refused&";
  env_ = {{"KORVEL_DESKTOP_PROBE_CLOUD", cloud.url()},
          {"KORVEL_TEST_HOME_GO", go.string()},
          {"KORVEL_DESKTOP_PROBE_SCRIPT_AT", card}};
  start("korvel://auth/callback?code=a b&state=x", R"JS(
    (async () => {
      for (let i = 0; i < 900 && !document.body.innerText.includes("Sign-in didn't complete"); i++)
        await new Promise(r => setTimeout(r, 100));
      document.title = 'probe-shot card ' + JSON.stringify({url: location.href});
    })();
  )JS");
  nlohmann::json shown = probe_shot("card");
  ASSERT_TRUE(shown.is_object()) << file("nav.log") << err_tail();
  EXPECT_TRUE(shown.value("url", "").starts_with(card)) << shown.dump();
  keep_shot("card", "card.png");
  const std::string text = shown["page_text"];
  EXPECT_NE(text.find("did not accept this sign-in link (HTTP 400)"), std::string::npos) << text;
  EXPECT_NE(text.find("Sign in to Korvel"), std::string::npos) << text;
  EXPECT_EQ(text.find("invalid_grant"), std::string::npos) << text;
  // The exchange was asked (once) and answered 400; its answer was never shown.
  EXPECT_EQ(hand_off_requests(cloud).exchanges, std::vector<int>{400});
  EXPECT_EQ(count_lines(file("nav.log"), "loaded " + cloud.url(), true), 0) << file("nav.log");
  testing::write_file(go, "");
  ASSERT_TRUE(wait_for([&] {
    return count_lines(file("nav.log"), "loaded korvel-app://localhost/index.html") == 2;
  })) << file("nav.log")
      << file("keys.err") << err_tail();
  stop();
}

// A sign-in through the hand-off is still there after the program restarts:
// the home page of the second launch reads the session user with the cookie
// the exchange set (the cloud's session cookie carries an expiry, and the web
// view's store keeps such cookies on disk).
TEST_F(DesktopDisplay, ASignInThroughTheHandOffSurvivesARestart) {
  korvel::testing::FakeCloudProcess cloud(KORVEL_FAKE_CLOUD_PROGRAM);
  ASSERT_FALSE(cloud.url().empty());
  nlohmann::json issued =
      cloud.control("POST", "/__fake/sign-in-codes", {{"state", "st-1"}, {"return_to", ""}});
  ASSERT_TRUE(issued.is_object() && issued.contains("code")) << issued.dump();
  env_ = {{"KORVEL_DESKTOP_PROBE_CLOUD", cloud.url()}};
  start("korvel://auth/callback?code=" + issued["code"].get<std::string>() + "&state=st-1");
  ASSERT_TRUE(wait_for([&] {
    return hand_off_requests(cloud).signed_in_reads > 0 && !file("second.rc").empty();
  })) << file("first.err")
      << file("nav.log") << cloud.requests("web").dump();
  stop();
  cloud.control("DELETE", "/__fake/requests");
  fs::remove_all(probe());
  fs::create_directories(probe());
  start();
  ASSERT_TRUE(wait_for([&] { return hand_off_requests(cloud).signed_in_reads > 0; }))
      << file("first.err") << file("nav.log") << cloud.requests("web").dump();
  stop();
  EXPECT_TRUE(hand_off_requests(cloud).exchanges.empty()) << cloud.requests("web").dump();
}

// While signed in, a sign-in link the cloud refuses is shown where the user
// lands (the workspace picker) as a notice; a second launch with a URL of
// another scheme is logged, not dropped unseen.
TEST_F(DesktopDisplay, ARefusedSignInLinkWhileSignedInIsShownWhereTheUserLands) {
  korvel::testing::FakeCloudProcess cloud(KORVEL_FAKE_CLOUD_PROGRAM);
  ASSERT_FALSE(cloud.url().empty());
  nlohmann::json issued =
      cloud.control("POST", "/__fake/sign-in-codes", {{"state", "st-1"}, {"return_to", ""}});
  ASSERT_TRUE(issued.is_object() && issued.contains("code")) << issued.dump();
  env_ = {{"KORVEL_DESKTOP_PROBE_CLOUD", cloud.url()}};
  start("korvel://auth/callback?code=" + issued["code"].get<std::string>() + "&state=st-1");
  ASSERT_TRUE(wait_for([&] {
    return hand_off_requests(cloud).signed_in_reads > 0 && !file("second.rc").empty();
  })) << err_tail();
  stop();

  struct Case {
    std::string link;
    std::string shown;   // on the page, once it has drawn
    std::string logged;  // in the first copy's standard error
  };
  const Case cases[] = {
      {"korvel://auth/callback?code=spent&state=x", "did not accept this sign-in link (HTTP 400)",
       ""},
      {"javascript:alert(1)", "",
       "deep-link: ignoring a URL of another scheme: \"javascript:alert(1)\""},
      {"https://example.com/x", "",
       "deep-link: ignoring a URL of another scheme: \"https://example.com/x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    fs::remove_all(probe());
    fs::create_directories(probe());
    const std::string landed = "korvel-app://localhost/sign-in?error=";
    env_ = {{"KORVEL_DESKTOP_PROBE_CLOUD", cloud.url()},
            {"KORVEL_DESKTOP_PROBE_SCRIPT_AT", landed},
            {"KORVEL_DESKTOP_PROBE_SCRIPT", R"JS(
      (async () => {
        for (let i = 0; i < 900 && !document.body.innerText.includes('Open a workspace'); i++)
          await new Promise(r => setTimeout(r, 100));
        document.title = 'probe-shot landed ' + JSON.stringify({url: location.href});
      })();
    )JS"}};
    start(c.link);
    ASSERT_TRUE(wait_for([&] { return !file("second.rc").empty(); })) << err_tail();
    if (!c.shown.empty()) {
      nlohmann::json shot = probe_shot("landed");
      ASSERT_TRUE(shot.is_object()) << file("nav.log") << err_tail();
      const std::string text = shot["page_text"];
      EXPECT_NE(text.find("Sign-in didn't complete"), std::string::npos) << text;
      EXPECT_NE(text.find(c.shown), std::string::npos) << text;
      EXPECT_NE(text.find("Open a workspace"), std::string::npos) << text;
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(wait_for([&] { return file("first.err").find(c.logged) != std::string::npos; }))
          << err_tail();
    }
    stop();
  }
}

// With the cloud stopped the start page does not stay blank: once the
// signed-in user cannot be read in time it says the cloud cannot be reached
// and offers to try again, which works once the cloud answers again.
TEST_F(DesktopDisplay, HomeSaysTheCloudCannotBeReachedWhileItHangsAndRetries) {
  korvel::testing::FakeCloudProcess cloud(KORVEL_FAKE_CLOUD_PROGRAM);
  ASSERT_FALSE(cloud.url().empty());
  const char* script = R"JS(
    (async () => {
      const pause = () => new Promise(r => setTimeout(r, 100));
      const t0 = Date.now();
      const shot = (name, extra = {}) => { document.title = `probe-shot ${name} ` + JSON.stringify({ms: Date.now() - t0, ...extra}); };
      const has = (text) => document.body.innerText.includes(text);
      for (let i = 0; i < 900 && !has("Korvel can't reach the server"); i++) await pause();
      const button = Array.from(document.querySelectorAll('button')).find(b => b.textContent === 'Try again');
      shot('unreachable', {retry: Boolean(button)});
      // Retried until the cloud answers again (the test continues it).
      for (let i = 0; i < 900 && !has('Sign in to Korvel'); i++) {
        const again = Array.from(document.querySelectorAll('button')).find(b => b.textContent === 'Try again' && !b.disabled);
        if (again) again.click();
        await pause();
      }
      shot('answered');
    })();
  )JS";
  env_ = {{"KORVEL_DESKTOP_PROBE_CLOUD", cloud.url()}};
  Stopped hung(cloud.pid());
  start("", script);
  nlohmann::json unreachable = probe_shot("unreachable");
  ASSERT_TRUE(unreachable.is_object()) << file("nav.log") << err_tail();
  const std::string text = unreachable["page_text"];
  EXPECT_NE(text.find("Korvel can't reach the server"), std::string::npos) << text;
  EXPECT_EQ(unreachable["retry"], true) << text;
  EXPECT_EQ(text.find("Sign in to Korvel"), std::string::npos) << text;
  std::cerr << "unreachable notice after " << unreachable["ms"] << " ms\n";
  keep_shot("unreachable", "unreachable.png");
  hung.resume();
  nlohmann::json answered = probe_shot("answered");
  ASSERT_TRUE(answered.is_object()) << err_tail();
  EXPECT_NE(answered["page_text"].get<std::string>().find("Sign in to Korvel"), std::string::npos)
      << answered.dump();
  stop();
}

}  // namespace
}  // namespace korvel::desktop
