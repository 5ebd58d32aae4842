#include "tui/kit/input_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::tui::kit {
namespace {

std::string show(const InputEvent& e) {
  if (auto* k = std::get_if<KeyEvent>(&e))
    return describe(*k) + (k->kind == KeyKind::kRelease  ? " released"
                           : k->kind == KeyKind::kRepeat ? " repeated"
                                                         : "");
  if (auto* p = std::get_if<PasteEvent>(&e)) return "Paste(" + p->text + ")";
  if (std::holds_alternative<FocusGained>(e)) return "FocusGained";
  if (std::holds_alternative<FocusLost>(e)) return "FocusLost";
  return "Mouse";
}

std::vector<std::string> show_all(const std::vector<InputEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(show(e));
  return out;
}

struct DecodeCase {
  std::vector<std::string> reads;  // one feed() per entry; flush() after the last
  std::vector<std::string> expected;
};

TEST(InputDecoder, ByteSequences) {
  const std::vector<DecodeCase> cases = {
      {{"q"}, {"Char('q')"}},
      {{"Q?<"}, {"Char('Q')", "Char('?')", "Char('<')"}},
      {{"\x03"}, {"Ctrl+Char('c')"}},
      {{"\x01\x05"}, {"Ctrl+Char('a')", "Ctrl+Char('e')"}},
      {{"\r", "\n", "\t", "\x7f"}, {"Enter", "Enter", "Tab", "Backspace"}},
      {{"\x1b[Z"}, {"BackTab"}},
      {{"\x1b[1;2Z"}, {"BackTab"}},
      {{"\x1b[A\x1b[B\x1b[C\x1b[D"}, {"Up", "Down", "Right", "Left"}},
      {{"\x1bOA\x1bOH\x1bOF\x1bOP"}, {"Up", "Home", "End", "F(1)"}},
      {{"\x1b[1;5C", "\x1b[1;3D", "\x1b[1;2A"}, {"Ctrl+Right", "Alt+Left", "Shift+Up"}},
      {{"\x1b[3~\x1b[2~\x1b[5~\x1b[6~\x1b[1~\x1b[4~"},
       {"Delete", "Insert", "PageUp", "PageDown", "Home", "End"}},
      {{"\x1b[15~\x1b[24~"}, {"F(5)", "F(12)"}},
      {{"\x1b[3;5~"}, {"Ctrl+Delete"}},
      {{"\x1b"
        "1\x1b"
        "9"},
       {"Alt+Char('1')", "Alt+Char('9')"}},
      {{"\x1b"
        "b"},
       {"Alt+Char('b')"}},
      {{"\x1b"}, {"Esc"}},
      {{"\x1b", "[A"}, {"Up"}},
      {{"\x1b[", "1;5", "A"}, {"Ctrl+Up"}},
      {{"\x1b\x1b[A"}, {"Esc", "Up"}},
      {{"\x1b[I\x1b[O"}, {"FocusGained", "FocusLost"}},
      {{"\x1b[200~hello\r\nworld\x1b[201~"}, {"Paste(hello\r\nworld)"}},
      // Bytes that follow an end marker in the same burst are pasted text.
      {{"\x1b[200~a\x1b[A", "b\x1b[2", "01~x"}, {"Paste(a\x1b[Abx)"}},
      {{"\x1b[20", "0~pa", "ste\x1b", "[201~"}, {"Paste(paste)"}},
      {{"\x1b[200~\xc3", "\xa9\x1b[201~"}, {"Paste(é)"}},
      // An end marker inside the pasted text ends nothing: no key comes of it.
      {{"\x1b[200~ls\x1b[201~qd\x1b[201~"}, {"Paste(lsqd)"}},
      {{"\x1b[200~a\x1b[201~\x1b[200~b", "\x1b[201~"}, {"Paste(a)", "Paste(b)"}},
      // An end marker that ends one read is not the end when the next read
      // goes on with more text, nor one cut between two reads.
      {{"\x1b[200~see \x1b[201~", "?qx\x1b[201~"}, {"Paste(see ?qx)"}},
      {{"\x1b[200~a\x1b[20", "1~?", "b\x1b[201~"}, {"Paste(a?b)"}},
      {{"\x1b[200~a\x1b[201~\x1b[2", "00~b\x1b[201~"}, {"Paste(a)", "Paste(b)"}},
      // A paste whose end never comes is text once the input is quiet.
      {{"\x1b[200~abc\x1b[20"}, {"Paste(abc\x1b[20)"}},
      {{"\x1b[200~x\x1b", "1\x1b[201~"},
       {"Paste(x\x1b"
        "1)"}},
      // Esc, then a digit in a later read, is Esc and the digit, not Alt+digit.
      {{"\x1b", "1"}, {"Esc", "Char('1')"}},
      {{"\x1b", "\x1b", "O", "A"}, {"Esc", "Up"}},
      {{"\xc3", "\xa9"}, {"Char('é')"}},
      {{"\xe2\x86", "\x90"}, {"Char('←')"}},
      {{"\xf0\x9f", "\x98", "\x80"}, {"Char('😀')"}},
      {{"\x1b\xc3\xa9"}, {"Alt+Char('é')"}},
      {{"\xff"
        "a"},
       {"Char('\xef\xbf\xbd')", "Char('a')"}},
      {{"\xc3"}, {"Char('\xef\xbf\xbd')"}},
      {{"\x1b[<0;10;5M\x1b[<0;10;5m"}, {"Mouse", "Mouse"}},
      {{"\x1b[M !!z"}, {"Mouse", "Char('z')"}},
      {{"\x1b[?1;2c", "k"}, {"Char('k')"}},
      // Strings from the terminal are dropped whole, whatever their body
      // holds: a reply to a colour query must not switch tabs and accept.
      {{"\x1b]11;rgb:4a4a/4a4a/4a4a\x07q"}, {"Char('q')"}},
      {{"\x1b]11;rgb:4a4a/4a4a/4a4a\x1b\\4a"}, {"Char('4')", "Char('a')"}},
      {{"\x1bP1$r0;1m\x1b\\x"}, {"Char('x')"}},
      {{"\x1bPa\x07"
        "d\x1b\\k"},
       {"Char('k')"}},  // BEL ends an OSC only
      {{"\x1bXa4\x1b\\\x1b^d4\x1b\\\x1b_Ga=d\x1b\\z"}, {"Char('z')"}},
      {{"\x1b]11;rgb:4a", "4a/4a\x1b", "\\a"}, {"Char('a')"}},
      {{"\x1b", "]11;rgb:0/0/0\x07", "a"}, {"Char('a')"}},
      {{"\x1b", "P", "1$r\x1b\\"}, {}},
      {{"\x1b]0;ad\x18"
        "d"},
       {"Char('d')"}},                // CAN cancels it
      {{"\x1b]0;ad\x1b[A"}, {"Up"}},  // another ESC ends it
      {{"\x1b]11;rgb:4a4a/4a"}, {}},  // its end never comes
      {{"\x1b]11;", "rgb:4a4a/4a"}, {}},
      {{"\x1b[200~\x1b]11;a\x07\x1b[201~"}, {"Paste(\x1b]11;a\x07)"}},
      // Keys of the keyboard-enhancement protocol.
      {{"\x1b[99;5u"}, {"Ctrl+Char('c')"}},
      {{"\x1b[97u\x1b[97;2u\x1b[49:33;2u"}, {"Char('a')", "Char('A')", "Char('!')"}},
      {{"\x1b[97;3u\x1b[100;5u"}, {"Alt+Char('a')", "Ctrl+Char('d')"}},
      {{"\x1b[27u\x1b[13u\x1b[9u\x1b[9;2u\x1b[127u"},
       {"Esc", "Enter", "Tab", "BackTab", "Backspace"}},
      {{"\x1b[13;5u"}, {"Ctrl+Enter"}},
      {{"\x1b[97;129u\x1b[97;65u"}, {"Char('a')", "Char('A')"}},  // Num Lock, Caps Lock
      {{"\x1b[113;9u"}, {"Meta+Char('q')"}},                      // Super+q
      {{"\x1b[97;1:3u\x1b[97;1:2u"}, {"Char('a') released", "Char('a') repeated"}},
      {{"\x1b[1;1:3A\x1b[3;5:3~"}, {"Up released", "Ctrl+Delete released"}},
      {{"\x1b[57441;2u\x1b[57358u\x1b[57428u"}, {}},  // Shift alone, Caps Lock, media
      {{"\x1b[57399u\x1b[57414u\x1b[57419u\x1b[57376u"}, {"Char('0')", "Enter", "Up", "F(13)"}},
      {{"\x1b[0u\x1b[1u\x1b[55296u"}, {}},
      // A sequence whose end never comes was a reply cut short: dropped
      // whole, not Alt+[ and keys.
      {{"\x1b["}, {}},
      {{"\x1b[1;"}, {}},
      {{"\x1bO"}, {}},
      {{"\x1b[?62;2", "2c", "a"}, {"Char('a')"}},
      // 8-bit controls as a UTF-8 terminal writes them (C2 9B is CSI, C2 9D
      // OSC, C2 9C ST): the same replies, dropped the same way.
      {{"\xc2\x9b?62;22c\xc2\x9b"
        "12;40R"},
       {}},
      {{"\xc2\x9d"
        "11;rgb:4a4a/4a4a/4a4a\xc2\x9c",
        "a"},
       {"Char('a')"}},
      {{"\xc2",
        "\x9d"
        "11;rgb:4a4a/4a4a/4a4a\x07"},
       {}},
      {{"\xc2\x90", "1+r544e=746d\xc2", "\x9c"}, {}},
      {{"\xc2\x8f"
        "A\xc2\xa3"},
       {"Up", "Char('£')"}},
      {{"\x1b]0;\xc2\xa3"
        "a\x07"},
       {}},
  };
  for (const DecodeCase& c : cases) {
    InputDecoder d;
    std::vector<std::string> got;
    for (const std::string& r : c.reads) {
      for (auto& s : show_all(d.feed(r))) got.push_back(s);
    }
    for (auto& s : show_all(d.flush())) got.push_back(s);
    std::string joined;
    for (const auto& r : c.reads) joined += r + "|";
    EXPECT_EQ(got, c.expected) << "reads: " << joined;
    EXPECT_FALSE(d.has_pending()) << joined;
  }
}

// Held-back bytes must not come out as a key before flush, or Esc and Alt+x
// and the first byte of an arrow key would be mistaken for each other. What
// an ESC began waits long enough for a reply that pauses inside; a cut
// character briefly.
TEST(InputDecoder, HoldsBackWhatMayStillGrow) {
  const std::vector<std::pair<std::string, std::chrono::milliseconds>> held = {
      {"\x1b", kEscapeWait},
      {"\x1b[", kEscapeWait},
      {"\x1b[1;", kEscapeWait},
      {"\x1bO", kEscapeWait},
      {"\x1b[M !", kEscapeWait},
      {"\xc2", kEscapeWait},
      {"\xc2\x9b"
       "1",
       kEscapeWait},
      {"\xe2\x86", kSequenceWait},
      {"\x1b]1", kOpenStringWait},
      {"\x1b[200~a", kOpenPasteWait}};
  for (const auto& [bytes, wait] : held) {
    InputDecoder d;
    EXPECT_TRUE(d.feed(bytes).empty()) << bytes;
    EXPECT_TRUE(d.has_pending()) << bytes;
    EXPECT_EQ(d.settle_wait(), wait) << bytes;
  }
}

// A key is alone when it was the whole of one read with nothing held before
// it; only such a key may decide anything.
TEST(InputDecoder, MarksAKeyAloneOnlyWhenItWasItsWholeRead) {
  struct Case {
    std::vector<std::string> reads;  // flush() after the last
    std::vector<bool> alone;         // per key, in order
  };
  const std::vector<Case> cases = {
      {{"a"}, {true}},
      {{"\x1b[B"}, {true}},
      {{"\x1b"}, {true}},  // Esc settled by the quiet after it
      {{"\x1b[", "B"}, {false}},
      {{"\x1b", "a"}, {false, false}},  // Esc, then a key after it was held
      {{"ad"}, {false, false}},
      {{"\x1b[Ba"}, {false, false}},
      {{"\x1b]11;rgb:0/0/0\x07"
        "a"},
       {false}},
      {{"\x1b[?62c", "a"}, {true}},
      {{"\x1b]11;",
        "rgb:0/0/0\x07"
        "a"},
       {false}},
      {{"\xe2\x86", "\x90"}, {false}},
      {{"a", "d"}, {true, true}},
  };
  for (const Case& c : cases) {
    InputDecoder d;
    std::vector<bool> got;
    auto note = [&](const std::vector<InputEvent>& events) {
      for (const auto& e : events) {
        if (auto* k = std::get_if<KeyEvent>(&e)) got.push_back(k->alone);
      }
    };
    for (const std::string& r : c.reads) note(d.feed(r));
    note(d.flush());
    std::string joined;
    for (const auto& r : c.reads) joined += r + "|";
    EXPECT_EQ(got, c.alone) << joined;
  }
}

// A paste longer than one read, with end markers and key bytes inside, read
// in the terminal's chunks: one paste, capped, and not a single key.
TEST(InputDecoder, ALongHostilePasteAcrossReadsStaysText) {
  std::string pasted = "see \x1b[201~?";
  while (pasted.size() < 70'000) pasted += "?3q\x1b[201~2Q\x1b[201~\x1b[200~x";
  const std::string bytes = "\x1b[200~" + pasted + "\x1b[201~";
  for (std::size_t chunk : {std::size_t{4096}, std::size_t{1}, std::size_t{4091}}) {
    InputDecoder d;
    std::vector<InputEvent> got;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
      for (auto& e : d.feed(std::string_view(bytes).substr(at, chunk))) got.push_back(std::move(e));
      // Between reads an open paste waits long; a marker at the end briefly.
      if (at + chunk < 6) continue;  // the start marker is not in yet
      const bool marker_last = std::string_view(bytes).substr(0, at + chunk).ends_with("\x1b[201~");
      EXPECT_EQ(d.settle_wait(), marker_last ? kSequenceWait : kOpenPasteWait) << at;
    }
    for (auto& e : d.flush()) got.push_back(std::move(e));
    std::size_t keys = 0, text = 0;
    for (const auto& e : got) {
      if (std::holds_alternative<KeyEvent>(e)) ++keys;
      if (auto* p = std::get_if<PasteEvent>(&e)) text += p->text.size();
    }
    EXPECT_EQ(keys, 0u) << chunk;
    EXPECT_GT(text, 0u) << chunk;
    EXPECT_LE(text, kMaxPasteBytes) << chunk;
    EXPECT_FALSE(d.has_pending());
    EXPECT_EQ(d.settle_wait(), std::nullopt);
    // Once the paste has settled, keys are keys again.
    EXPECT_EQ(show_all(d.feed("q")), std::vector<std::string>{"Char('q')"});
  }
}

// A long reply read in the terminal's chunks: nothing of it is a key, it
// never holds more than a byte, and the input waits for its end.
TEST(InputDecoder, ALongStringAcrossReadsIsDroppedWhole) {
  std::string body;
  while (body.size() < 200'000) body += "4a3dA\x07\x1b[201~q";
  for (char& c : body) {
    if (c == '\x07' || c == '\x1b') c = 'a';  // nothing that ends it early
  }
  const std::string bytes = "\x1b]52;c;" + body + "\x1b\\";
  for (std::size_t chunk : {std::size_t{4096}, std::size_t{1}, std::size_t{4093}}) {
    InputDecoder d;
    std::size_t events = 0;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
      events += d.feed(std::string_view(bytes).substr(at, chunk)).size();
      if (at + chunk >= 2 && at + chunk < bytes.size()) {  // past ESC ], before its end
        EXPECT_TRUE(d.has_pending()) << at;
        EXPECT_EQ(d.settle_wait(), kOpenStringWait) << at;
      }
    }
    EXPECT_EQ(events, 0u) << chunk;
    EXPECT_FALSE(d.has_pending()) << chunk;
    EXPECT_EQ(show_all(d.feed("q")), std::vector<std::string>{"Char('q')"});
  }
}

// Between reads of one paste nothing comes out, and a paste is not cut short
// by a pause shorter than its wait.
TEST(InputDecoder, PasteWaitsForItsEnd) {
  InputDecoder d;
  EXPECT_TRUE(d.feed("\x1b[200~one ").empty());
  EXPECT_EQ(d.settle_wait(), kOpenPasteWait);
  EXPECT_TRUE(d.feed("two\x1b[20").empty());
  EXPECT_TRUE(d.feed("1~").empty());
  EXPECT_EQ(d.settle_wait(), kSequenceWait);
  EXPECT_EQ(show_all(d.flush()), std::vector<std::string>{"Paste(one two)"});
}

}  // namespace
}  // namespace korvel::tui::kit
