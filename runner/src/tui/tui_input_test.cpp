// The loop's input side with a clock of the test's own: terminal replies cut
// anywhere, with pauses inside, never become keys; only a key that was its
// whole read, after a quiet input, may decide.
#include "tui/tui_input.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace korvel::tui {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// Replies of every kind a terminal (or a multiplexer, or another program
// that queried it) sends: OSC, DCS, APC, SOS and PM strings ended by BEL or
// ST, CSI reports, in the 7-bit and the 8-bit form. Read as keys, the
// letters and digits in them would switch tabs ("1"-"4") and answer ("a",
// "A", "d", "y").
const std::vector<std::string>& replies() {
  static const std::vector<std::string> kReplies = {
      "\x1b]11;rgb:4a4a/4a4a/4a4a\x07",
      "\x1b]11;rgb:4a4a/4a4a/4a4a\x1b\\",
      "\x1b]10;rgb:dddd/dddd/dddd\x1b\\",
      "\x1b]4;1;rgb:cdcd/0000/0000\x07",
      "\x1b]52;c;YWRkIDQ=\x07",
      "\x1bP1+r544e=746d75782d323536636f6c6f72\x1b\\",
      "\x1bP1$r0;1;4m\x1b\\",
      "\x1bP>|tmux 3.3a\x1b\\",
      "\x1bP!|00000000\x1b\\",
      "\x1b_Gi=31;OK\x1b\\",
      "\x1bXad4\x1b\\",
      "\x1b^a1\x1b\\",
      "\x1b[?62;22;52c",
      "\x1b[>84;0;0c",
      "\x1b[12;40R",
      "\x1b[1;1R",
      "\x1b[0n",
      "\x1b[?2004;1$y",
      "\x1b[8;24;80t",
      "\x1b[?1u",
      "\x1b[I",
      "\xc2\x9d"
      "11;rgb:4a4a/4a4a/4a4a\xc2\x9c",
      "\xc2\x9b?62;22c",
  };
  return kReplies;
}

// Feeds the pieces as reads `pause` apart, settling held bytes whenever the
// input stays quiet up to its deadline, as the loop does; then a long quiet.
void drive(TuiInput& in, Instant& now, const std::vector<std::string>& pieces, Ms pause) {
  for (const std::string& piece : pieces) {
    in.feed(piece, now);
    if (in.settle_deadline() && *in.settle_deadline() <= now + pause) in.settle();
    now += pause;
  }
  now += 2s;
  if (in.settle_deadline() && *in.settle_deadline() <= now) in.settle();
}

std::vector<kit::KeyEvent> keys_of(TuiInput& in) {
  std::vector<kit::KeyEvent> keys;
  for (const TuiEvent& e : in.pending()) {
    if (auto* k = std::get_if<TuiKey>(&e)) keys.push_back(k->key);
  }
  in.pending().clear();
  return keys;
}

std::string shown(const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& p : pieces) {
    for (unsigned char c : p)
      out += c >= 0x20 && c < 0x7F ? std::string(1, char(c)) : "\\x" + fmt::format("{:02x}", c);
    out += " | ";
  }
  return out;
}

// Whole, cut in two at every byte, and cut at every byte at once, with
// pauses up to 250 ms: not one key comes of any reply, and the next key
// pressed after it is a key alone again.
TEST(TuiInput, NoReplyCutAnywhereWithPausesBecomesAKey) {
  Instant now{};
  for (const std::string& reply : replies()) {
    for (Ms pause : {0ms, 1ms, 60ms, 250ms}) {
      std::vector<std::vector<std::string>> ways{{reply}};
      for (std::size_t cut = 1; cut < reply.size(); ++cut)
        ways.push_back({reply.substr(0, cut), reply.substr(cut)});
      std::vector<std::string> bytes;
      for (char c : reply) bytes.emplace_back(1, c);
      ways.push_back(bytes);
      for (const auto& pieces : ways) {
        TuiInput in;
        drive(in, now, pieces, pause);
        const auto keys = keys_of(in);
        EXPECT_TRUE(keys.empty()) << shown(pieces) << pause.count()
                                  << " ms: " << kit::describe(keys.front());
        drive(in, now, {"a"}, 0ms);
        const auto after = keys_of(in);
        ASSERT_EQ(after.size(), 1u) << shown(pieces);
        EXPECT_TRUE(after.front().alone) << shown(pieces) << pause.count() << " ms";
      }
    }
  }
}

// What may decide and what may not, read by read.
TEST(TuiInput, OnlyAKeyThatWasItsWholeReadAfterAQuietInputIsAlone) {
  struct Step {
    std::string bytes;
    Ms after;  // quiet after the read
  };
  struct Case {
    const char* what;
    std::vector<Step> reads;
    std::vector<bool> alone;  // per key, in order
    bool exact = false;       // an empty `alone` means no key at all, not none alone
  };
  // A key alone, then `n` that are not.
  auto one_then_none = [](std::size_t n) {
    std::vector<bool> v(n + 1, false);
    v.front() = true;
    return v;
  };
  const std::vector<Case> cases = {
      {"one key", {{"a", 100ms}}, {true}},
      {"an arrow key", {{"\x1b[B", 100ms}}, {true}},
      {"Esc, settled by the quiet after it", {{"\x1b", 400ms}}, {true}},
      {"two keys in one read", {{"ya", 100ms}}, {false, false}},
      {"a paste without bracketing", {{"echo hi; y\r", 100ms}}, {}},
      {"its last key in a read of its own", {{"ls; ", 1ms}, {"y", 100ms}}, {0, 0, 0, 0, false}},
      {"the same key after a pause", {{"ls; ", 40ms}, {"y", 100ms}}, {0, 0, 0, 0, true}},
      {"keys one by one, quickly", {{"j", 5ms}, {"a", 100ms}}, {true, true}},
      {"a key right after a reply", {{"\x1b[0n", 5ms}, {"a", 100ms}}, {false}},
      {"Esc then a key before it settled", {{"\x1b", 100ms}, {"a", 100ms}}, {false, false}},
      {"an arrow key in two reads", {{"\x1b", 100ms}, {"[A", 100ms}}, {false}},
      // A reply that pauses twice: once past the ESC's wait (or the string's),
      // then again just before a letter of it that would decide.
      {"ESC, 400 ms, a reply's middle, 60 ms, a, 60 ms, its end",
       {{"\x1b", 400ms}, {"]11;rgb:4", 60ms}, {"a", 60ms}, {"a4a/4a4a/4a4a\x07", 100ms}},
       one_then_none(9 + 1 + 14)},
      {"an OSC's body, 1.1 s, a, 60 ms, its end",
       {{"\x1b]11;rgb:4a4a/", 1100ms}, {"a", 60ms}, {"4a4a/4a4a\x07", 100ms}},
       {},
       true},
      {"a DCS reply split at 1.2 s", {{"\x1bP>|tmux ", 1200ms}, {"3.3a\x1b\\", 100ms}}, {}, true},
      {"after the lone ESC, keys act again once the input was quiet",
       {{"\x1b", 400ms}, {"]11", 60ms}, {"a", 600ms}, {"a", 100ms}},
       {true, false, false, false, false, true}},
      {"after a dropped string, a key once the input was quiet",
       {{"\x1b]11;rgb:4a", 1100ms}, {"x", 600ms}, {"a", 100ms}},
       {true},
       true},
      // A person: Esc, then keys each in a read of its own.
      {"Esc, then 4, Down, d at 0.3 s a key",
       {{"\x1b", 300ms}, {"4", 300ms}, {"\x1b[B", 300ms}, {"d", 300ms}},
       {true, true, true, true}},
      {"Esc, then s and x at 0.1 s",
       {{"\x1b", 300ms}, {"s", 100ms}, {"x", 100ms}},
       {true, true, true}},
      {"Esc, a key, then a reply's rest, then a key",
       {{"\x1b", 300ms}, {"j", 100ms}, {"]11;rgb:4", 60ms}, {"a", 100ms}},
       {true, true, false, false, false, false, false, false, false, false, false, false}},
  };
  for (const Case& c : cases) {
    TuiInput in;
    Instant now{};
    std::vector<bool> got;
    for (const Step& s : c.reads) {
      in.feed(s.bytes, now);
      if (in.settle_deadline() && *in.settle_deadline() <= now + s.after) in.settle();
      now += s.after;
    }
    for (const kit::KeyEvent& k : keys_of(in)) got.push_back(k.alone);
    if (c.alone.empty() && !c.exact) {
      EXPECT_TRUE(std::none_of(got.begin(), got.end(), [](bool b) { return b; })) << c.what;
    } else {
      EXPECT_EQ(got, c.alone) << c.what;
    }
  }
}

// After a string dropped by the quiet, what comes before the input is quiet
// again is dropped and said so; the first key after that quiet is marked, so
// that it decides nothing, and the one after it is an ordinary key. A lone
// Esc drops nothing and marks nothing.
TEST(TuiInput, TheFirstKeyAfterADroppedReplyIsMarked) {
  struct Step {
    std::string bytes;
    Ms after;
  };
  struct Case {
    const char* what;
    std::vector<Step> reads;
    std::vector<bool> after_drop;  // per key
    bool dropped;                  // a TuiDropped was queued
  };
  const std::vector<Case> cases = {
      {"an OSC body, 1.1 s, a4a, 600 ms, a, the rest",
       {{"\x1b]11;rgb:4a4a/", 1100ms}, {"a4a", 600ms}, {"a", 100ms}, {"a", 100ms}},
       {true, false},
       true},
      {"a DCS cut at 1.2 s, its rest, then a key after the quiet",
       {{"\x1bP>|tmux ", 1200ms}, {"3.3a\x1b\\", 700ms}, {"d", 100ms}},
       {true},
       true},
      {"the reply's rest after the quiet, then a key alone",
       {{"\x1b]11;rgb:4a4a/", 1700ms}, {"a4a", 600ms}, {"a", 100ms}},
       {false, false, false, true},
       false},
      {"a lone Esc, then keys",
       {{"\x1b", 400ms}, {"a", 600ms}, {"a", 100ms}},
       {false, false, false},
       false},
  };
  for (const Case& c : cases) {
    TuiInput in;
    Instant now{};
    for (const Step& s : c.reads) {
      in.feed(s.bytes, now);
      if (in.settle_deadline() && *in.settle_deadline() <= now + s.after) in.settle();
      now += s.after;
    }
    const bool dropped = std::any_of(in.pending().begin(), in.pending().end(), [](const auto& e) {
      return std::holds_alternative<TuiDropped>(e);
    });
    std::vector<bool> got;
    for (const kit::KeyEvent& k : keys_of(in)) got.push_back(k.after_drop);
    EXPECT_EQ(got, c.after_drop) << c.what;
    EXPECT_EQ(dropped, c.dropped) << c.what;
  }
}

platform::ConsoleKey key_down(std::uint16_t vk, char16_t unit, std::uint32_t state = 0) {
  return platform::ConsoleKey{true, 1, vk, 0, unit, state};
}
platform::ConsoleKey key_up(std::uint16_t vk, char16_t unit) {
  return platform::ConsoleKey{false, 1, vk, 0, unit, 0};
}
platform::ConsoleKey typed(char16_t unit) { return platform::ConsoleKey{true, 1, 0, 0, unit, 0}; }

// The Windows console hands over records a batch at a time: the batch is
// the read.
TEST(TuiInput, AConsoleBatchIsOneRead) {
  struct Case {
    const char* what;
    std::vector<std::vector<platform::ConsoleRecord>> batches;
    std::vector<bool> alone;
  };
  std::vector<platform::ConsoleRecord> reply;
  for (char c : std::string("\x1b]11;rgb:4a4a/4a4a/4a4a\x07"))
    reply.push_back(typed(static_cast<char16_t>(c)));
  const std::vector<Case> cases = {
      {"a key down and up", {{key_down('A', u'a'), key_up('A', u'a')}}, {true}},
      {"Shift with the key",
       {{key_down(0x10, 0, 0x10), key_down('A', u'A', 0x10), key_up('A', u'A')}},
       {true}},
      {"two keys in one batch", {{key_down('Y', u'y'), key_down('A', u'a')}}, {false, false}},
      {"a key its repeat count presses twice",
       {{platform::ConsoleKey{true, 2, 'A', 0, u'a', 0}}},
       {false, false}},
      {"a reply passed on as text", {reply}, {}},
      {"text typed alone", {{typed(u'a')}}, {true}},
  };
  for (const Case& c : cases) {
    TuiInput in;
    Instant now{};
    for (const auto& batch : c.batches) {
      in.take_records(batch, platform::kStdoutFd, now);
      now += 100ms;
    }
    std::vector<bool> got;
    for (const kit::KeyEvent& k : keys_of(in)) got.push_back(k.alone);
    EXPECT_EQ(got, c.alone) << c.what;
  }
}

// The console's batches follow the terminal's rule after a lone Esc (one a
// console passed on as text, which the decoder settles by the quiet): a key
// that is its batch's one key is a key; a batch of more than one ends that,
// and a string dropped by the quiet still drops what comes in the quiet
// after it, and says so.
TEST(TuiInput, AfterALoneEscAConsoleKeyAloneInItsBatchIsAKey) {
  struct Step {
    std::vector<platform::ConsoleRecord> batch;
    Ms after;
  };
  struct Case {
    const char* what;
    std::vector<Step> batches;
    std::vector<bool> alone;
    bool dropped = false;
  };
  const std::vector<platform::ConsoleRecord> esc = {typed(0x1b)};
  auto key = [](std::uint16_t vk, char16_t unit) {
    return std::vector<platform::ConsoleRecord>{key_down(vk, unit), key_up(vk, unit)};
  };
  std::vector<platform::ConsoleRecord> osc_start;
  for (char c : std::string("\x1b]11;rgb:4a")) osc_start.push_back(typed(static_cast<char16_t>(c)));
  const std::vector<Case> cases = {
      {"Esc, then 4, Down, d at 0.3 s a key",
       {{esc, 300ms}, {key('4', u'4'), 300ms}, {key(0x28, 0), 300ms}, {key('D', u'd'), 300ms}},
       {true, true, true, true}},
      {"Esc, then s and x at 0.1 s",
       {{esc, 300ms}, {key('S', u's'), 100ms}, {key('X', u'x'), 100ms}},
       {true, true, true}},
      {"Esc, two keys in one batch, then a key in the quiet",
       {{esc, 300ms}, {{key_down('Y', u'y'), key_down('A', u'a')}, 100ms}, {key('A', u'a'), 100ms}},
       {true, false, false, false}},
      {"Esc, then a key before it settled",
       {{esc, 100ms}, {key('A', u'a'), 100ms}},
       {false, false}},
      {"a string dropped by the quiet, then a key in the quiet",
       {{osc_start, 1100ms}, {key('A', u'a'), 100ms}},
       {},
       true},
  };
  for (const Case& c : cases) {
    TuiInput in;
    Instant now{};
    for (const Step& s : c.batches) {
      in.take_records(s.batch, platform::kStdoutFd, now);
      if (in.settle_deadline() && *in.settle_deadline() <= now + s.after) in.settle();
      now += s.after;
    }
    const bool dropped = std::any_of(in.pending().begin(), in.pending().end(), [](const auto& e) {
      return std::holds_alternative<TuiDropped>(e);
    });
    std::vector<bool> got;
    for (const kit::KeyEvent& k : keys_of(in)) got.push_back(k.alone);
    EXPECT_EQ(got, c.alone) << c.what;
    EXPECT_EQ(dropped, c.dropped) << c.what;
  }
}

}  // namespace
}  // namespace korvel::tui
