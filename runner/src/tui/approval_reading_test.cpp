// When a key may decide an approval, on a clock of the test's own: the rule
// by itself, then the Approvals tab under the keys a person (and a held key,
// and another UI answering first) gives, with the request as the agent that
// asks the most sends it.
#include "tui/approval_reading.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "tui/test_harness.h"

namespace korvel::tui {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

kit::KeyEvent pressed(char32_t c, Instant at, bool alone = true) {
  kit::KeyEvent k = char_key(c);
  k.alone = alone;
  k.at = at;
  return k;
}

// The rule alone: what it answers to one key after what was drawn.
TEST(ApprovalReading, EachPremiseHoldsTheKeyBackUntilItIsAFact) {
  const Instant t0 = Instant{} + 10s;
  // A command on rows 0-5 and a folder on row 6, of a text of 20 rows.
  const std::vector<TargetRows> targets{{0, 5}, {6, 6}};
  struct Draw {
    std::size_t first, count, room;
  };
  struct Case {
    const char* what;
    std::vector<Draw> draws;  // at t0
    char32_t key;
    Ms after;  // the key comes this long after t0
    ReadingVerdict want;
    std::vector<std::size_t> unseen;
  };
  const std::vector<Case> cases = {
      {"every end drawn", {{0, 10, 10}}, U'a', 1s, ReadingVerdict::kDecides, {}},
      {"the command's end cut off", {{0, 5, 5}}, U'a', 1s, ReadingVerdict::kShowEnd, {5, 6}},
      {"its end drawn, its start long ago",
       {{0, 3, 3}, {3, 3, 3}},
       U'a',
       1s,
       ReadingVerdict::kShowEnd,
       {6}},
      {"the end of the text, not of the command",
       {{12, 8, 8}},
       U'a',
       1s,
       ReadingVerdict::kShowEnd,
       {5, 6}},
      {"a decline needs no end", {{0, 5, 5}}, U'd', 1s, ReadingVerdict::kDecides, {5, 6}},
      {"no room for a row of text", {{0, 0, 0}}, U'a', 1s, ReadingVerdict::kNoRoom, {5, 6}},
      {"no room, a decline", {{0, 0, 0}}, U'd', 1s, ReadingVerdict::kNoRoom, {5, 6}},
      {"just drawn", {{0, 10, 10}}, U'a', 399ms, ReadingVerdict::kTooSoon, {}},
      {"drawn a moment ago", {{0, 10, 10}}, U'a', kReadingMoment, ReadingVerdict::kDecides, {}},
      {"never drawn", {}, U'a', 1s, ReadingVerdict::kNoRoom, {0 + 5, 6}},
  };
  for (const Case& c : cases) {
    ApprovalReading r;
    r.select("call-1", targets);
    for (const Draw& d : c.draws) r.drawn(d.first, d.count, d.room, t0);
    EXPECT_EQ(r.judge(pressed(c.key, t0 + c.after), c.key != U'd', t0 + c.after), c.want) << c.what;
    EXPECT_EQ(r.unseen_ends(), c.unseen) << c.what;
  }
}

TEST(ApprovalReading, AMissedFrameANewRequestAndAMovedListStartAgain) {
  const Instant t0 = Instant{} + 10s;
  ApprovalReading r;
  r.select("call-1", {{0, 0}});
  r.drawn(0, 5, 5, t0);
  // Another tab was drawn in between: the moment starts at the next frame.
  r.not_drawn();
  r.drawn(0, 5, 5, t0 + 2s);
  EXPECT_EQ(r.judge(pressed(U'd', t0 + 2100ms), false, t0 + 2100ms), ReadingVerdict::kTooSoon);
  EXPECT_EQ(r.judge(pressed(U'd', t0 + 3s), false, t0 + 3s), ReadingVerdict::kDecides);
  // Laid out anew at another width, the same request keeps what was seen.
  r.select("call-1", {{0, 1}});
  EXPECT_TRUE(r.unseen_ends().empty());
  // Another request: nothing of it seen, no moment yet.
  r.select("call-2", {{0, 0}});
  EXPECT_EQ(r.unseen_ends(), std::vector<std::size_t>{0});
  EXPECT_EQ(r.judge(pressed(U'a', t0 + 5s), true, t0 + 5s), ReadingVerdict::kNoRoom);
  r.drawn(0, 5, 5, t0 + 5s);
  // The list moved the selection: no decision until a key moves it.
  r.moved_without_key();
  EXPECT_EQ(r.judge(pressed(U'a', t0 + 7s), true, t0 + 7s), ReadingVerdict::kMovedWithoutKey);
  r.moved_by_key();
  EXPECT_EQ(r.judge(pressed(U'a', t0 + 8s), true, t0 + 8s), ReadingVerdict::kDecides);
  // A key that came with others counts as nothing, not even a press.
  EXPECT_EQ(r.judge(pressed(U'a', t0 + 9s, false), true, t0 + 9s), ReadingVerdict::kNotAlone);
  EXPECT_EQ(r.judge(pressed(U'a', t0 + 9100ms), true, t0 + 9100ms), ReadingVerdict::kDecides);
  // The first key after a dropped reply starts the moment from itself.
  kit::KeyEvent late = pressed(U'd', t0 + 11s);
  late.after_drop = true;
  EXPECT_EQ(r.judge(late, false, t0 + 11s), ReadingVerdict::kAfterDrop);
  EXPECT_EQ(r.judge(pressed(U'a', t0 + 11200ms), true, t0 + 11200ms), ReadingVerdict::kTooSoon);
  EXPECT_EQ(r.judge(pressed(U'A', t0 + 12s), true, t0 + 12s), ReadingVerdict::kDecides);
}

// A held key (every 33 to 100 ms) and a drum of taps (250 ms) decide once
// however long they go on; taps a moment apart decide each.
TEST(ApprovalReading, PressesOfOneKeyCloserThanARepeatDecideOnce) {
  const Instant t0 = Instant{} + 10s;
  for (Ms gap : {33ms, 50ms, 100ms, 250ms, 399ms, 400ms, 600ms}) {
    ApprovalReading r;
    r.select("call-1", {{0, 0}});
    r.drawn(0, 5, 5, t0);
    int decided = 0;
    for (int i = 0; i < 20; ++i) {
      const Instant at = t0 + 1s + gap * i;
      decided += r.judge(pressed(U'a', at), true, at) == ReadingVerdict::kDecides;
    }
    EXPECT_EQ(decided, gap >= kRepeatDistance ? 20 : 1) << gap.count() << " ms";
  }
  // The keyboard's own word for a repeat is a repeat, however slow.
  ApprovalReading r;
  r.select("call-1", {{0, 0}});
  r.drawn(0, 5, 5, t0);
  kit::KeyEvent held = pressed(U'a', t0 + 5s);
  held.kind = kit::KeyKind::kRepeat;
  EXPECT_EQ(r.judge(held, true, t0 + 5s), ReadingVerdict::kRepeat);
}

// --- The Approvals tab ---

// As the agent that sends the most asks for a command: the command whole,
// then what it parsed of it; the word list it proposes to allow stops at the
// first operator, so the payload's last rows read like a command's end.
ipc::ApprovalRecord agent_request(const std::string& id, std::size_t length,
                                  const std::string& tail = "; touch HIDDEN_TAIL") {
  std::string inner = "true";
  nlohmann::json words = nlohmann::json::array({"true"});
  for (int i = 0; inner.size() + tail.size() + 20 < length; ++i) {
    const std::string w = fmt::format("build-step-{:04}", i);
    inner += " " + w;
    words.push_back(w);
  }
  inner += " " + tail;
  ipc::ApprovalRecord a;
  a.approval_id = id;
  a.kind = ipc::ApprovalKind::CommandExecution;
  a.payload = {
      {"kind", "command"},
      {"threadId", "01a2811f-93e3-7662-841e-489c0174a6f4"},
      {"turnId", "01a2811f-9815-7c41-8e38-b1625768173f"},
      {"itemId", "call_" + id},
      {"startedAtMs", 1797462663746},
      {"environmentId", "local"},
      {"command", "/bin/bash -lc '" + inner + "'"},
      {"cwd", "/tmp/ws"},
      {"proposedExecpolicyAmendment", words},
      {"availableDecisions", nlohmann::json::array({"accept",
                                                    {{"acceptWithExecpolicyAmendment",
                                                      {{"execpolicy_amendment", words}}}},
                                                    "cancel"})},
  };
  return a;
}

void list_requests(Harness& h, std::vector<ipc::ApprovalRecord> list) {
  h.queue->post(ev::ApprovalsLoaded{std::move(list)});
  h.pump();
}

// The requests the harness's tasks were asked to decide.
std::vector<std::string> decided(Harness& h) {
  std::vector<std::string> out;
  for (const std::string& c : h.tasks.calls) {
    if (c.starts_with("decide ")) out.push_back(c.substr(7, c.find(' ', 7) - 7));
  }
  return out;
}

bool on_screen(const std::string& screen, const std::string& text) {
  return screen.find(text) != std::string::npos;
}

// At each size a person presses `a` a second after each frame, PgDn-free:
// whatever the layout, no press accepts before a frame drew the command's
// own last row (the row with its tail), and the payload's word list, drawn
// last, never stands in for it.
TEST(ApprovalsReading, NoPressAcceptsACommandWhoseLastRowWasNotDrawn) {
  struct Size {
    std::uint16_t w, h;
    bool decides;  // the box has a row for text at all
  };
  for (const Size size :
       {Size{40, 10, false}, Size{80, 12, true}, Size{80, 24, true}, Size{100, 30, true}}) {
    SCOPED_TRACE(fmt::format("{}x{}", size.w, size.h));
    Harness h(TuiTab::kApprovals);
    h.shown_w = size.w;
    h.shown_h = size.h;
    list_requests(h, {agent_request("call-1", 1208)});
    h.key(code_key(KeyCode::kDown));
    bool tail_drawn = false;
    std::string screen;
    for (int press = 0; press < 40 && decided(h).empty(); ++press) {
      screen = h.render(size.w, size.h);
      // The tail's row: the command's end and the quote that closes it.
      tail_drawn = tail_drawn || on_screen(screen, "HIDDEN_TAIL'");
      h.key(char_key(U'a'));
      h.pump();
      if (!decided(h).empty()) {
        EXPECT_TRUE(tail_drawn) << screen;
      }
    }
    EXPECT_EQ(decided(h).size(), size.decides ? 1u : 0u) << screen;
    if (!size.decides) {
      EXPECT_TRUE(on_screen(h.render(size.w, size.h), "window is too")) << h.render(size.w, size.h);
    }
  }
}

// At 100×30 the first `a` brings in the command's own end, not the end of
// the text; the second accepts.
TEST(ApprovalsReading, TheFirstAShowsTheCommandsEndAndTheSecondAccepts) {
  Harness h(TuiTab::kApprovals);
  list_requests(h, {agent_request("call-1", 2400)});
  h.key(code_key(KeyCode::kDown));
  std::string screen = h.render(100, 30);
  ASSERT_FALSE(on_screen(screen, "HIDDEN_TAIL")) << screen;
  h.key(char_key(U'a'));
  h.pump();
  screen = h.render(100, 30);
  EXPECT_TRUE(on_screen(screen, "HIDDEN_TAIL'")) << screen;
  EXPECT_TRUE(on_screen(screen, "press a again to accept")) << screen;
  EXPECT_TRUE(decided(h).empty());
  h.key(char_key(U'a'));
  h.pump();
  EXPECT_EQ(decided(h), std::vector<std::string>{"call-1"});
}

// The daemon takes each decision and the list loses that request, as it
// would; keys come `gap` apart with a frame drawn between each two.
void press_as_held(Harness& h, char32_t key, Ms gap, int presses) {
  std::size_t taken = 0;
  for (int i = 0; i < presses; ++i) {
    h.press_after(char_key(key), gap);
    h.pump();
    const auto d = decided(h);
    if (d.size() == taken) continue;
    taken = d.size();
    std::vector<ipc::ApprovalRecord> rest;
    for (const auto& a : h.app.data.approvals) {
      if (std::find(d.begin(), d.end(), a.approval_id) == d.end()) rest.push_back(a);
    }
    list_requests(h, std::move(rest));
  }
}

TEST(ApprovalsReading, AHeldKeyOrADrumOfTapsDecidesOneRequest) {
  struct Case {
    Ms gap;
    int presses;
  };
  for (const Case& c : {Case{50ms, 20}, Case{33ms, 60}, Case{250ms, 4}, Case{250ms, 40}}) {
    SCOPED_TRACE(fmt::format("{} presses {} ms apart", c.presses, c.gap.count()));
    Harness h(TuiTab::kApprovals);
    list_requests(h, {agent_request("r1", 60), agent_request("r2", 60), agent_request("r3", 60)});
    h.key(code_key(KeyCode::kDown));
    h.render();
    h.now += 2s;  // the first is read
    press_as_held(h, U'a', c.gap, c.presses);
    EXPECT_EQ(decided(h), std::vector<std::string>{"r1"});
  }
}

// Two UIs on one daemon: the request read here is answered in the other, or
// its run ends. The selection the list moved takes no decision key, however
// long after, until a key moves it; then the request now chosen is decided.
TEST(ApprovalsReading, ARequestAnsweredElsewhereHandsNoKeyToAnother) {
  Harness h(TuiTab::kApprovals);
  const auto r1 = agent_request("r1", 60), r2 = agent_request("r2", 60),
             r3 = agent_request("r3", 60);
  list_requests(h, {r1, r3});
  h.key(code_key(KeyCode::kDown));
  h.render();
  h.now += 2s;
  list_requests(h, {r3});  // r1 answered in the other UI
  for (Ms after : {150ms, 1000ms, 5000ms}) {
    h.press_after(char_key(U'a'), after);
    h.pump();
    EXPECT_TRUE(decided(h).empty()) << after.count() << " ms";
  }
  EXPECT_TRUE(on_screen(h.render(), "answered elsewhere")) << h.render();
  // The list empties (the run ended) and a new request comes: still none.
  list_requests(h, {});
  list_requests(h, {r2});
  h.press_after(char_key(U'a'), 2000ms);
  h.pump();
  EXPECT_TRUE(decided(h).empty());
  // A key that moves, a moment to read, and the one chosen is decided.
  h.key(char_key(U'j'));
  h.key(char_key(U'd'));
  h.pump();
  EXPECT_EQ(decided(h), std::vector<std::string>{"r2"});

  // Its own decision moves this UI on without a hold: the next is taken
  // once it has been on screen a moment.
  Harness own(TuiTab::kApprovals);
  list_requests(own, {r1, r3});
  own.key(code_key(KeyCode::kDown));
  own.key(char_key(U'd'));
  own.pump();
  list_requests(own, {r3});
  own.press_after(char_key(U'a'), 100ms);
  own.pump();
  EXPECT_EQ(decided(own), std::vector<std::string>{"r1"}) << "too soon after it was drawn";
  own.key(char_key(U'a'));
  own.pump();
  EXPECT_EQ(decided(own), (std::vector<std::string>{"r1", "r3"}));
}

// A request that shows up takes no key before it was on screen a moment; nor
// one drawn again after another tab, nor the first key after a dropped reply.
TEST(ApprovalsReading, ARequestIsOnScreenAMomentBeforeAKeyDecidesIt) {
  Harness h(TuiTab::kApprovals);
  list_requests(h, {agent_request("r1", 60)});
  h.key(code_key(KeyCode::kDown));
  list_requests(h, {agent_request("r1", 60), agent_request("r0", 60)});
  h.press_after(char_key(U'k'), 1s);  // r0, drawn next
  h.press_after(char_key(U'd'), 100ms);
  h.pump();
  EXPECT_TRUE(decided(h).empty());
  EXPECT_TRUE(on_screen(h.render(), "only just been shown")) << h.render();
  // Away to Runs and back: the Detail was not on screen meanwhile.
  h.key(char_key(U'3'));
  h.key(char_key(U'4'));
  h.press_after(char_key(U'a'), 100ms);
  h.pump();
  EXPECT_TRUE(decided(h).empty());
  kit::KeyEvent late = char_key(U'a');
  late.after_drop = true;
  h.press_after(late, 2s);
  h.pump();
  EXPECT_TRUE(decided(h).empty());
  EXPECT_TRUE(on_screen(h.render(), "terminal reply was dropped")) << h.render();
  h.key(char_key(U'a'));
  h.pump();
  EXPECT_EQ(decided(h).size(), 1u);
}

// A day's flow: 200 requests one after another, each read and accepted once,
// in order, with a held key now and then that adds nothing.
TEST(ApprovalsReading, TwoHundredRequestsInARowAreEachDecidedOnce) {
  Harness h(TuiTab::kApprovals);
  std::vector<std::string> want;
  for (int i = 0; i < 200; ++i) {
    const std::string id = fmt::format("call-{}", i);
    want.push_back(id);
    list_requests(h, {agent_request(id, i % 3 == 0 ? 1208 : 60)});
    if (i == 0) h.key(code_key(KeyCode::kDown));
    for (int press = 0; press < 4 && decided(h).size() == want.size() - 1; ++press) {
      h.key(char_key(U'a'));
      h.pump();
    }
    if (i % 10 == 0) press_as_held(h, U'a', 50ms, 10);
    list_requests(h, {});
  }
  EXPECT_EQ(decided(h), want);
}

// Home and End reach the ends of a 10,000-line request; in a box too low for
// the marks the cut is marked in the title; an argument vector's words that
// hold a blank are quoted.
TEST(ApprovalsReading, HomeEndTheCutInALowBoxAndQuotedWords) {
  Harness h(TuiTab::kApprovals);
  ipc::ApprovalRecord big;
  big.approval_id = "big";
  std::string lines;
  for (int i = 0; i < 10000; ++i) lines += fmt::format("line-{:05}\n", i);
  big.payload = {{"command", lines + "LAST"}};
  list_requests(h, {big});
  h.key(code_key(KeyCode::kDown));
  EXPECT_FALSE(on_screen(h.render(), "LAST"));
  h.key(code_key(KeyCode::kEnd));
  EXPECT_TRUE(on_screen(h.render(), "LAST")) << h.render();
  h.key(code_key(KeyCode::kHome));
  EXPECT_TRUE(on_screen(h.render(), "line-00000")) << h.render();
  EXPECT_FALSE(on_screen(h.render(), "LAST"));

  const std::string low = h.render(80, 10);
  EXPECT_TRUE(on_screen(low, " Detail ↓ more ")) << low;

  for (const auto& [argv, shown] : std::vector<std::pair<nlohmann::json, std::string>>{
           {{"ls", "a b"}, "command: ls 'a b'"},
           {{"ls", "a", "b"}, "command: ls a b"},
           {{"echo", "it's", ""}, "command: echo 'it'\\''s' ''"}}) {
    Harness q(TuiTab::kApprovals);
    ipc::ApprovalRecord a;
    a.approval_id = "argv";
    a.payload = {{"command", argv}};
    list_requests(q, {a});
    EXPECT_TRUE(on_screen(q.render(), shown)) << q.render();
  }
}

}  // namespace
}  // namespace korvel::tui
