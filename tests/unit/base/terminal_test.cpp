/*
 * Table-driven checks of decode, which reads at most one terminal Event from the front of a byte
 * buffer and reports how many bytes that event used. Each DecodeCase gives the input bytes and one
 * of two outcomes. Either it names the expected event and byte count, or it sets complete to false
 * because the bytes stop partway through a sequence. Only the first event is checked, so trailing
 * bytes stay unread: PlainJ has three bytes but consumes just 1.
 */
#include "base/terminal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrune::terminal {
namespace {

// One table row. Its name also becomes the generated test name, so each name must be a unique,
// valid gtest identifier.
struct DecodeCase {
  const char* name;
  std::string bytes;
  // When false, event and consumed are never read; the test instead expects no event and zero
  // bytes consumed.
  bool complete;
  Event event;
  size_t consumed;
};

// Tests are listed by their case names, not by the bytes of the case.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// Builds an expected key event with no character, no modifiers and a Press kind unless given, so
// most rows spell out only the key code.
Event key(KeyCode code, char32_t ch = 0, unsigned mods = 0, KeyKind kind = KeyKind::Press) {
  return Event{EventType::Key, Key{code, ch, mods, kind}};
}

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, FirstEvent) {
  const DecodeCase& c = GetParam();
  const Decoded d = decode(c.bytes);
  // ASSERT stops the test on a mismatch, so the dereference below never touches an empty optional.
  ASSERT_EQ(d.event.has_value(), c.complete);
  if (!c.complete) {
    // Incomplete input must consume nothing, which leaves the whole partial sequence in place to
    // be decoded again once more bytes are appended.
    EXPECT_EQ(d.consumed, 0u);
    return;
  }
  EXPECT_EQ(*d.event, c.event);
  EXPECT_EQ(d.consumed, c.consumed);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, Decode,
    ::testing::Values(DecodeCase{"Up", "\x1b[A", true, key(KeyCode::Up), 3},
                      DecodeCase{"Down", "\x1b[B", true, key(KeyCode::Down), 3},
                      DecodeCase{"Ss3Up", "\x1bOA", true, key(KeyCode::Up), 3},
                      DecodeCase{"Ss3Down", "\x1bOB", true, key(KeyCode::Down), 3},
                      DecodeCase{"ShiftUp", "\x1b[1;2A", true, key(KeyCode::Up, 0, kShift), 6},
                      DecodeCase{"CtrlUp", "\x1b[1;5A", true, key(KeyCode::Up, 0, kCtrl), 6},
                      DecodeCase{"AltJ", "\x1bj", true, key(KeyCode::Char, U'j', kAlt), 2},
                      DecodeCase{"ShiftJ", "J", true, key(KeyCode::Char, U'J', kShift), 1},
                      DecodeCase{"PlainJ", "jj\r", true, key(KeyCode::Char, U'j'), 1},
                      DecodeCase{"CtrlC", "\x03", true, key(KeyCode::Char, U'c', kCtrl), 1},
                      DecodeCase{"Enter", "\r", true, key(KeyCode::Enter), 1},
                      DecodeCase{"LoneEscWaits", "\x1b", false, {}, 0},
                      DecodeCase{"CsiUnfinished", "\x1b[1;", false, {}, 0},
                      DecodeCase{"Utf8Whole", "\xc3\xa9x", true, key(KeyCode::Char, U'\u00e9'), 2},
                      DecodeCase{"Utf8Unfinished", "\xe2\x80", false, {}, 0},
                      DecodeCase{"Utf8Broken", "\xe2x", true, key(KeyCode::Other), 1},
                      DecodeCase{"StrayContinuation", "\x80", true, key(KeyCode::Other), 1},
                      DecodeCase{"FocusIn", "\x1b[I", true, Event{EventType::Focus, {}}, 3},
                      DecodeCase{"SgrMouse", "\x1b[<0;3;4M", true, Event{EventType::Mouse, {}}, 9},
                      DecodeCase{"OldMouse", "\x1b[M abc", true, Event{EventType::Mouse, {}}, 6},
                      DecodeCase{"Release", "\x1b[106;1:3u", true,
                                 key(KeyCode::Char, U'j', 0, KeyKind::Release), 10},
                      DecodeCase{"Repeat", "\x1b[32;1:2u", true,
                                 key(KeyCode::Char, U' ', 0, KeyKind::Repeat), 9},
                      DecodeCase{"ProtocolEnter", "\x1b[13u", true, key(KeyCode::Enter), 5},
                      DecodeCase{"UnknownFinal", "\x1b[5~", true, key(KeyCode::Other), 4}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty buffer yields no event, the same outcome as a truncated sequence.
TEST(Decode, EmptyInputIsIncomplete) { EXPECT_FALSE(decode("").event.has_value()); }

// decode withholds the Esc key for a single escape byte (LoneEscWaits), and lone_escape is the
// separate way to obtain that Esc key event.
TEST(Decode, LoneEscapeIsTheEscKey) { EXPECT_EQ(lone_escape(), key(KeyCode::Esc)); }

}  // namespace
}  // namespace kestrune::terminal
