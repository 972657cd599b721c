/*
 * Tests the interactive menu: the exact bytes build_frame writes at several terminal sizes, the
 * column counting of clip and wrap, how MenuState picks a start index and steps over unavailable
 * items, and which decoded key events map to which MenuAction. They also cover the event loops of
 * run_select and run_select_with_preview. The loops are driven by ScriptedIo, which hands out
 * queued events and records each write as one frame, and by FakePreview, which logs its calls and
 * answers from queued results. Expected loop frames are rebuilt with build_frame, so those tests
 * compare whole frames. input_line is checked through real pipes.
 */
#include "setup/menu/wizard.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "base/fd.hpp"

namespace kestrune::setup::wizard {
namespace {

using terminal::Event;
using terminal::EventType;
using terminal::KeyCode;

// Every frame starts with these bytes; lines_of skips exactly this many bytes before splitting, so
// it relies on build_frame writing kHead first.
const std::string kHead = "\x1b[2J\x1b[1;1H";
const std::string kCyan = "\x1b[38;5;14m";
const std::string kGrey = "\x1b[38;5;8m";
const std::string kDef = "\x1b[39m";
const std::string kReset = "\x1b[0m";
const std::string kDim = "\x1b[2m";
// The footer is the dim position counter, such as "1/2", followed by this text;
// NarrowFooterClipped shows it cut to the width like any other line.
const std::string kFooterTail =
    " \u00b7 \u2191\u2193 navigate \u00b7 Enter select \u00b7 Esc cancel";

// Items are available unless told otherwise.
MenuItem item(std::string label, std::string detail, bool available = true) {
  return MenuItem{std::move(label), std::move(detail), available};
}

// The second item has an empty detail, which still takes a row of six spaces in the frame.
std::vector<MenuItem> two_items() { return {item("A", "first"), item("B", "")}; }

// Expected shape of a list row that is not the frame's last line; the last line has no CRLF, as
// Rows1OneItemRow shows.
std::string row(const std::string& colour, const std::string& text) {
  return colour + text + kReset + "\r\n";
}

// ---- frames -------------------------------------------------------------------------------

struct FrameCase {
  const char* name;
  // A zero in either field makes the frame come out as at 80x24, as ZeroTakenAs80x24 and
  // ZeroColumns show.
  terminal::Size size;
  std::string expected;
};

// Tests are listed by their case names, not by the bytes of the case.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class Frame : public ::testing::TestWithParam<FrameCase> {};

// Every case draws the same two items with the first selected, so only the size changes the bytes.
TEST_P(Frame, Bytes) {
  const std::vector<MenuItem> items = two_items();
  const MenuState state{0};
  EXPECT_EQ(build_frame(GetParam().size, "Audio", "Choose one", items, state), GetParam().expected);
}

// Reference frame at 80x24: the title and description lines, then two rows per item (label and
// detail indented six spaces), then the footer with no line end. The selected label gets "  › "
// and both of its rows are cyan; other labels get four spaces.
const std::string kFull = kHead + "Audio\r\nChoose one\r\n" + row(kCyan, "  \u203a A") +
                          row(kCyan, "      first") + row(kDef, "    B") + row(kDef, "      ") +
                          kDim + "1/2" + kFooterTail + kReset;

// At 7 rows the description line goes while the title stays, at 2 rows the title and the second
// item go too, and at 1 row only the selected label remains, with no CRLF or footer. At 20 columns
// the footer keeps 19 columns ("1/2 · ↑↓ navigate ·"), one less than the width, as clip does.
INSTANTIATE_TEST_SUITE_P(
    Sizes, Frame,
    ::testing::Values(
        FrameCase{"Rows24", {80, 24}, kFull}, FrameCase{"ZeroTakenAs80x24", {0, 0}, kFull},
        FrameCase{"ZeroColumns", {0, 5}, kFull},
        FrameCase{"Rows7NoDescription",
                  {80, 7},
                  kHead + "Audio\r\n" + row(kCyan, "  \u203a A") + row(kCyan, "      first") +
                      row(kDef, "    B") + row(kDef, "      ") + kDim + "1/2" + kFooterTail +
                      kReset},
        FrameCase{"Rows2NoTitle",
                  {80, 2},
                  kHead + row(kCyan, "  \u203a A") + kDim + "1/2" + kFooterTail + kReset},
        FrameCase{"Rows1OneItemRow", {80, 1}, kHead + kCyan + "  \u203a A" + kReset},
        FrameCase{"NarrowFooterClipped",
                  {20, 24},
                  kHead + "Audio\r\nChoose one\r\n" + row(kCyan, "  \u203a A") +
                      row(kCyan, "      first") + row(kDef, "    B") + row(kDef, "      ") + kDim +
                      "1/2 \u00b7 \u2191\u2193 navigate \u00b7" + kReset}),
    [](const auto& info) { return std::string(info.param.name); });

// The piece after the last CRLF is kept, so the footer becomes the last element; a frame ending in
// CRLF would yield an empty last line.
std::vector<std::string> lines_of(const std::string& frame) {
  std::vector<std::string> out;
  size_t start = kHead.size();
  for (;;) {
    const size_t at = frame.find("\r\n", start);
    if (at == std::string::npos) {
      out.push_back(frame.substr(start));
      return out;
    }
    out.push_back(frame.substr(start, at - start));
    start = at + 2;
  }
}

// Thirty items make sixty list rows, more than the 21 that fit at 24 rows, so the frame has to
// show a window.
std::vector<MenuItem> thirty() {
  std::vector<MenuItem> items;
  for (int i = 0; i < 30; ++i)
    items.push_back(item("item " + std::to_string(i), "detail " + std::to_string(i)));
  return items;
}

TEST(FrameWindow, SelectedRowStaysAThirdDown) {
  const std::vector<MenuItem> items = thirty();
  const std::vector<std::string> lines =
      lines_of(build_frame({80, 24}, "Title", "One line", items, MenuState{20}));
  ASSERT_EQ(lines.size(), 24u);  // 2 header lines, 21 list rows, the footer
  EXPECT_EQ(lines[2], kDef + "      detail 16" + kReset);  // row 33
  EXPECT_EQ(lines[9], kCyan + "  \u203a item 20" + kReset);
  EXPECT_EQ(lines[23], kDim + "21/30" + kFooterTail + kReset);
}

// Item 29's label is row 58 and its detail is row 59, the last row. A window a third down would
// start at 51 and run short, so the window ends at row 59 instead and starts at row 39, putting
// the selected detail on the last list line.
TEST(FrameWindow, LastItemEndsTheList) {
  const std::vector<MenuItem> items = thirty();
  const std::vector<std::string> lines =
      lines_of(build_frame({80, 24}, "Title", "One line", items, MenuState{29}));
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines[2], kDef + "      detail 19" + kReset);  // row 39
  EXPECT_EQ(lines[22], kCyan + "      detail 29" + kReset);
  EXPECT_EQ(lines[23], kDim + "30/30" + kFooterTail + kReset);
}

// When the list is shorter than the terminal, the footer follows the last row instead of sitting
// on the bottom line, and an empty description still takes a line.
TEST(FrameWindow, ShortListPutsFooterAfterLastRow) {
  const std::vector<std::string> lines =
      lines_of(build_frame({80, 24}, "T", "", two_items(), MenuState{1}));
  // Title, the empty description line, four rows, the footer.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[4], kCyan + "  \u203a B" + kReset);
  EXPECT_EQ(lines[6], kDim + "2/2" + kFooterTail + kReset);
}

// An unavailable item is grey on both of its rows, even with an empty detail; only the selected
// item is cyan.
TEST(FrameColours, UnavailableIsGreySelectedCyanOthersDefault) {
  const std::vector<MenuItem> items = {item("on", ""), item("off", "", false), item("other", "")};
  const std::vector<std::string> lines =
      lines_of(build_frame({80, 24}, "T", "D", items, MenuState{0}));
  EXPECT_EQ(lines[2], kCyan + "  \u203a on" + kReset);
  EXPECT_EQ(lines[4], kGrey + "    off" + kReset);
  EXPECT_EQ(lines[5], kGrey + "      " + kReset);
  EXPECT_EQ(lines[6], kDef + "    other" + kReset);
}

// Only the escape and BEL bytes are removed and the printable bytes after them stay, so
// "a\x1b[2Jb" becomes "a[2Jb"; the title goes through the same filter.
TEST(FrameText, EscapeSequencesInLabelsAreDropped) {
  const std::vector<MenuItem> items = {item("a\x1b[2Jb", "x\x1b]0;t\x07y")};
  const std::vector<std::string> lines =
      lines_of(build_frame({80, 24}, "T\x1b", "D", items, MenuState{0}));
  EXPECT_EQ(lines[0], "T");
  EXPECT_EQ(lines[2], kCyan + "  \u203a a[2Jb" + kReset);
  EXPECT_EQ(lines[3], kCyan + "      x]0;ty" + kReset);
}

// ---- clip and wrap ------------------------------------------------------------------------

struct ClipCase {
  const char* name;
  std::string text;
  size_t width;
  std::string expected;
};

void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.name; }

class Clip : public ::testing::TestWithParam<ClipCase> {};

// clip keeps at most width - 1 columns: 100 letters at width 80 leave 79.
TEST_P(Clip, Text) { EXPECT_EQ(clip(GetParam().text, GetParam().width), GetParam().expected); }

// A double-width character at columns 79-80 would pass the 79-column budget, so the text ends
// before it and the "y" after it is dropped too; with one x fewer it fits at 78-79 and only "y" is
// cut. Tab, DEL and U+0085 are removed, a combining accent costs no column, and a byte that is not
// UTF-8 becomes U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Cases, Clip,
    ::testing::Values(ClipCase{"HundredLettersAt80", std::string(100, 'a'), 80,
                               std::string(79, 'a')},
                      ClipCase{"WideAtTheEdgeEndsText", std::string(78, 'x') + "\u6f22y", 80,
                               std::string(78, 'x')},
                      ClipCase{"WideThatFits", std::string(77, 'x') + "\u6f22y", 80,
                               std::string(77, 'x') + "\u6f22"},
                      ClipCase{"ZeroWidth", "abc", 0, ""},
                      ClipCase{"ControlsDropped",
                               "a\tb\x7f"
                               "c\xc2\x85"
                               "d",
                               80, "abcd"},
                      ClipCase{"CombiningTakesNoColumn", "e\u0301e", 3, "e\u0301e"},
                      ClipCase{"NotUtf8Replaced",
                               "a\xff"
                               "b",
                               80,
                               "a\ufffd"
                               "b"}),
    [](const auto& info) { return std::string(info.param.name); });

struct WrapCase {
  const char* name;
  std::string text;
  size_t width;
  size_t indent;
  std::string expected;
};

void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name; }

class Wrap : public ::testing::TestWithParam<WrapCase> {};

// Lines are joined by CRLF plus indent spaces; the first line gets no indent.
TEST_P(Wrap, Text) {
  const WrapCase& c = GetParam();
  EXPECT_EQ(wrap(c.text, c.width, c.indent), c.expected);
}

// The cases fit a per-line budget of width - indent - 1 columns, never below one. Budget4 gives 11
// - 6 - 1 = 4, so "alpha" breaks after "alph". GreedyFill gives 6, so "aa bb" fits and "cc" moves
// on. IndentBeyondWidth and WideAloneOnItsLine fall to one column, where a double-width character
// still takes a line alone. Runs of spaces collapse and are trimmed, tabs vanish without becoming
// spaces, and line feeds become CRLF, with empty and trailing lines kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, Wrap,
    ::testing::Values(WrapCase{"OneLine", "alpha beta", 80, 6, "alpha beta"},
                      WrapCase{"Budget4", "alpha beta", 11, 6, "alph\r\n      a\r\n      beta"},
                      WrapCase{"EmptyLinesStay", "x\n\ny", 80, 0, "x\r\n\r\ny"},
                      WrapCase{"TrailingLineFeed", "x\n", 80, 0, "x\r\n"},
                      WrapCase{"TabDropped", "x\ty", 80, 0, "xy"},
                      WrapCase{"OnlyTabs", "a\n\t\t\nb", 80, 0, "a\r\n\r\nb"},
                      WrapCase{"RunsOfSpace", "  a   b  ", 80, 0, "a b"},
                      WrapCase{"IndentBeyondWidth", "ab", 4, 6, "a\r\n      b"},
                      WrapCase{"WideAloneOnItsLine", "\u6f22", 4, 2, "\u6f22"},
                      WrapCase{"GreedyFill", "aa bb cc", 7, 0, "aa bb\r\ncc"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- state --------------------------------------------------------------------------------

TEST(MenuStateStart, Errors) {
  // create fails on an empty list and, with a different message, on a list in which every item is
  // unavailable.
  EXPECT_EQ(MenuState::create({}, 0).error().render(), "interactive menu has no choices");
  EXPECT_EQ(MenuState::create({item("a", "", false)}, 0).error().render(),
            "interactive menu has no available choices");
}

struct StartCase {
  const char* name;
  std::vector<bool> available;
  size_t start;
  size_t expected;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class MenuStateStartIndex : public ::testing::TestWithParam<StartCase> {};

std::vector<MenuItem> items_of(const std::vector<bool>& available) {
  std::vector<MenuItem> items;
  for (bool a : available) items.push_back(item("x", "", a));
  return items;
}

TEST_P(MenuStateStartIndex, Selects) {
  const Result<MenuState> s = MenuState::create(items_of(GetParam().available), GetParam().start);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->index, GetParam().expected);
}

// An available start index is kept; otherwise create picks an available one, here index 1 both for
// an unavailable start and for a start beyond the end.
INSTANTIATE_TEST_SUITE_P(Cases, MenuStateStartIndex,
                         ::testing::Values(StartCase{"Kept", {true, true, true}, 2, 2},
                                           StartCase{"Unavailable", {false, true, false}, 0, 1},
                                           StartCase{"Beyond", {false, true, true}, 9, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

struct StepCase {
  const char* name;
  std::vector<bool> available;
  size_t from;
  MenuAction action;
  MenuOutcome outcome;
  size_t after;
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class MenuStateStep : public ::testing::TestWithParam<StepCase> {};

// apply returns an outcome and may change index in place; index is checked even when the outcome
// ends the menu.
TEST_P(MenuStateStep, Applies) {
  const StepCase& c = GetParam();
  const std::vector<MenuItem> items = items_of(c.available);
  MenuState s{c.from};
  EXPECT_EQ(s.apply(c.action, items), c.outcome);
  EXPECT_EQ(s.index, c.after);
}

// The outcome expected when an action keeps the menu open; its index part is 0.
constexpr MenuOutcome kContinue{MenuOutcome::Kind::Continue, 0};

// Movement skips unavailable items and wraps at both ends: over {on, off, on}, Down from 2 lands
// on 0 and Up from 0 lands on 2. With one available item, Up and Down leave the index in place.
// Select reports Chosen with the current index and Cancel reports Cancelled with 0; neither one
// moves the index.
INSTANTIATE_TEST_SUITE_P(
    Cases, MenuStateStep,
    ::testing::Values(
        StepCase{"SingleUpStays", {false, true, false}, 1, MenuAction::Up, kContinue, 1},
        StepCase{"SingleDownStays", {false, true, false}, 1, MenuAction::Down, kContinue, 1},
        StepCase{"DownWraps", {true, false, true}, 2, MenuAction::Down, kContinue, 0},
        StepCase{"UpWrapsSkipping", {true, false, true}, 0, MenuAction::Up, kContinue, 2},
        StepCase{"DownSkips", {true, false, true}, 0, MenuAction::Down, kContinue, 2},
        StepCase{"Select",
                 {true, true},
                 1,
                 MenuAction::Select,
                 MenuOutcome{MenuOutcome::Kind::Chosen, 1},
                 1},
        StepCase{"Cancel",
                 {true, true},
                 1,
                 MenuAction::Cancel,
                 MenuOutcome{MenuOutcome::Kind::Cancelled, 0},
                 1},
        StepCase{"Ignore", {true, true}, 1, MenuAction::Ignore, kContinue, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- keys ---------------------------------------------------------------------------------

struct KeyCase {
  const char* name;
  std::string bytes;
  MenuAction action;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class Keys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(Keys, MapToActions) {
  const std::string& bytes = GetParam().bytes;
  // A lone escape byte is built with lone_escape; every other string is decoded and its event
  // dereferenced, so each case must decode to an event.
  const terminal::Event e =
      bytes == "\x1b" ? terminal::lone_escape() : *terminal::decode(bytes).event;
  EXPECT_EQ(action_for(e), GetParam().action);
}

// Only the lower-case letters act, so J, K and Q are ignored, and a line feed does not select
// though a carriage return does. Modified arrows, Alt-j and focus events are ignored. The two CSI
// u sequences differ only after the colon: the one named Release is ignored, while the repeat
// moves down like j.
INSTANTIATE_TEST_SUITE_P(
    Table, Keys,
    ::testing::Values(
        KeyCase{"Up", "\x1b[A", MenuAction::Up}, KeyCase{"Ss3Down", "\x1bOB", MenuAction::Down},
        KeyCase{"k", "k", MenuAction::Up}, KeyCase{"j", "j", MenuAction::Down},
        KeyCase{"Enter", "\r", MenuAction::Select}, KeyCase{"Esc", "\x1b", MenuAction::Cancel},
        KeyCase{"q", "q", MenuAction::Cancel}, KeyCase{"CtrlC", "\x03", MenuAction::Cancel},
        KeyCase{"ShiftJ", "J", MenuAction::Ignore}, KeyCase{"ShiftK", "K", MenuAction::Ignore},
        KeyCase{"ShiftQ", "Q", MenuAction::Ignore},
        KeyCase{"CtrlUp", "\x1b[1;5A", MenuAction::Ignore},
        KeyCase{"AltJ", "\x1bj", MenuAction::Ignore}, KeyCase{"CtrlJ", "\n", MenuAction::Ignore},
        KeyCase{"Release", "\x1b[106;1:3u", MenuAction::Ignore},
        KeyCase{"RepeatMoves", "\x1b[106;1:2u", MenuAction::Down},
        KeyCase{"Focus", "\x1b[I", MenuAction::Ignore}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the loop -----------------------------------------------------------------------------

// Scripted events; the sizes it reports change when a Resize is taken.
class ScriptedIo : public MenuIo {
 public:
  // Each entry may be an error, an empty optional or an event.
  std::deque<Result<std::optional<Event>>> events;
  // Taken in order, one for each Resize event handed out; once empty, current stays as it is.
  std::deque<terminal::Size> sizes;
  // Reported by size(); it starts at 80x24, the size frame_with uses.
  terminal::Size current{80, 24};
  // One entry per write call, so the size of this vector counts the draws.
  std::vector<std::string> frames;

  terminal::Size size() override { return current; }
  Result<void> write(std::string_view bytes) override {
    frames.emplace_back(bytes);
    return {};
  }
  // The timeout is ignored. Running out of events fails, so a loop test that expects success has
  // to end its script with a key that ends the menu.
  Result<std::optional<Event>> next_event(std::optional<std::chrono::milliseconds>) override {
    if (events.empty()) return fail("script ran out");
    Result<std::optional<Event>> e = std::move(events.front());
    events.pop_front();
    // The size changes only when a successful, non-empty Resize event is handed out, so a draw
    // made for that event sees the new size.
    if (e && *e && (*e)->type == EventType::Resize && !sizes.empty()) {
      current = sizes.front();
      sizes.pop_front();
    }
    return e;
  }
  // Each step decodes one sequence and drops d.consumed bytes; every piece has to decode to an
  // event, since d.event is dereferenced.
  void keys(std::string_view bytes) {
    while (!bytes.empty()) {
      const terminal::Decoded d = terminal::decode(bytes);
      events.push_back(std::optional<Event>(*d.event));
      bytes.remove_prefix(d.consumed);
    }
  }
};

// j moves to b, the next j moves to c, and Enter chooses index 2. The three frames are the first
// draw and one per move; selecting writes none.
TEST(RunSelect, TypedAheadKeysChooseTheThirdItem) {
  ScriptedIo io;
  io.keys("jj\r");
  const std::vector<MenuItem> items = {item("a", ""), item("b", ""), item("c", "")};
  const Result<std::optional<size_t>> r = run_select(io, "T", "D", items, 0);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(*r, std::optional<size_t>(2));
  EXPECT_EQ(io.frames.size(), 3u);
}

// The ignored J draws nothing and q cancels, which gives a successful result that holds no index.
TEST(RunSelect, CancelGivesNothing) {
  ScriptedIo io;
  io.keys("Jq");
  const Result<std::optional<size_t>> r = run_select(io, "T", "D", two_items(), 0);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
}

// The Resize event switches ScriptedIo to 80x2 before the redraw, so the second frame matches
// build_frame at that size with index 1 kept.
TEST(RunSelect, ResizeRedrawsAtTheNewSize) {
  ScriptedIo io;
  io.events.push_back(std::optional<Event>(Event{EventType::Resize, {}}));
  io.sizes.push_back({80, 2});
  io.keys("\r");
  const Result<std::optional<size_t>> r = run_select(io, "T", "D", two_items(), 1);
  ASSERT_TRUE(r);
  ASSERT_EQ(io.frames.size(), 2u);
  EXPECT_EQ(io.frames[1], build_frame({80, 2}, "T", "D", two_items(), MenuState{1}));
}

// An error from next_event comes back with "read terminal input" put in front of it.
TEST(RunSelect, ReadFailureCarriesItsContext) {
  ScriptedIo io;
  io.events.push_back(fail(Error::os(5)));
  const Result<std::optional<size_t>> r = run_select(io, "T", "D", two_items(), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "read terminal input: Input/output error (os error 5)");
}

// create's error is returned before the first frame is written.
TEST(RunSelect, BadStartWritesNothing) {
  ScriptedIo io;
  const Result<std::optional<size_t>> r = run_select(io, "T", "D", {}, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "interactive menu has no choices");
  EXPECT_TRUE(io.frames.empty());
}

TEST(SelectWithoutTerminal, FailsBeforeWriting) {
  // Standard input of the test is never a terminal.
  const Result<std::optional<size_t>> r = select("T", "D", two_items(), 0);
  // The result is checked only when standard input is not a terminal; there raw mode cannot be
  // enabled and the error says so.
  if (isatty(STDIN_FILENO)) GTEST_SKIP() << "standard input is a terminal";
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(),
            "enable terminal raw mode: Inappropriate ioctl for device (os error 25)");
}

// ---- the menu with a preview --------------------------------------------------------------

// Records the calls; its answers come from scripts.
class FakePreview : public Preview {
 public:
  // Every call in order, recorded as "poll", "stop" or "toggle <index>".
  std::vector<std::string> calls;
  // Once this is empty, poll returns an empty optional, meaning no new message.
  std::deque<Result<std::optional<std::string>>> polls;
  // Once this is empty, toggle returns "toggled".
  std::deque<Result<std::string>> toggles;

  Result<std::optional<std::string>> poll() override {
    calls.push_back("poll");
    if (polls.empty()) return std::optional<std::string>();
    Result<std::optional<std::string>> r = std::move(polls.front());
    polls.pop_front();
    return r;
  }
  void stop() override { calls.push_back("stop"); }
  Result<std::string> toggle(size_t index) override {
    calls.push_back("toggle " + std::to_string(index));
    if (toggles.empty()) return std::string("toggled");
    Result<std::string> r = std::move(toggles.front());
    toggles.pop_front();
    return r;
  }
  // Leaves out the polls so that tests do not depend on how often the loop polls.
  std::vector<std::string> without_polls() const {
    std::vector<std::string> out;
    for (const std::string& c : calls)
      if (c != "poll") out.push_back(c);
    return out;
  }
};

const std::vector<MenuItem> kVoices = {item("M1", "Speaker ID 0"), item("F1", "Speaker ID 1")};

// The expected 80x24 frame, with message in the description's place and selected as the index.
std::string frame_with(std::string_view message, size_t selected) {
  return build_frame({80, 24}, "Voice", message, kVoices, MenuState{selected});
}

// Each Space toggles the preview of item 0 and the text it returns replaces the description, so
// there are three frames: the first draw and one per toggle. q cancels without drawing, and stop
// is called twice after the toggles.
TEST(PreviewMenu, SpaceTwiceStartsAndStops) {
  ScriptedIo io;
  FakePreview preview;
  preview.toggles.push_back(std::string("Preparing sample \u00b7 Space to stop"));
  preview.toggles.push_back(std::string("Sample stopped \u00b7 Space to replay"));
  io.keys("  q");
  const Result<std::optional<size_t>> r =
      run_select_with_preview(io, "Voice", "Describe", kVoices, 0, preview);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(preview.without_polls(),
            (std::vector<std::string>{"toggle 0", "toggle 0", "stop", "stop"}));
  ASSERT_EQ(io.frames.size(), 3u);
  EXPECT_EQ(io.frames[0], frame_with("Describe", 0));
  EXPECT_EQ(io.frames[1], frame_with("Preparing sample \u00b7 Space to stop", 0));
  EXPECT_EQ(io.frames[2], frame_with("Sample stopped \u00b7 Space to replay", 0));
}

// j stops the preview and redraws with the description back, which is frames[2]; the second Space
// toggles item 1. Enter then chooses 1 and is followed by two stop calls.
TEST(PreviewMenu, MovingStopsAndShowsTheDescriptionAgain) {
  ScriptedIo io;
  FakePreview preview;
  io.keys(" j \r");
  const Result<std::optional<size_t>> r =
      run_select_with_preview(io, "Voice", "Describe", kVoices, 0, preview);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::optional<size_t>(1));
  EXPECT_EQ(preview.without_polls(),
            (std::vector<std::string>{"toggle 0", "stop", "toggle 1", "stop", "stop"}));
  ASSERT_EQ(io.frames.size(), 4u);
  EXPECT_EQ(io.frames[2], frame_with("Describe", 1));
}

// A Space marked as repeat neither toggles nor draws, while a repeated Down still moves and calls
// stop. So the only calls are three stops, and Enter chooses item 1.
TEST(PreviewMenu, RepeatedSpaceDoesNothingRepeatedDownMoves) {
  ScriptedIo io;
  FakePreview preview;
  io.keys("\x1b[32;1:2u\x1b[1;1:2B\r");
  const Result<std::optional<size_t>> r =
      run_select_with_preview(io, "Voice", "Describe", kVoices, 0, preview);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::optional<size_t>(1));
  EXPECT_EQ(preview.without_polls(), (std::vector<std::string>{"stop", "stop", "stop"}));
}

// Polls are answered in order: no message, then a message, then an error. Only the message and the
// error redraw, the error rendered as "outer: inner" in place of the description, and it does not
// end the menu.
TEST(PreviewMenu, PollMessagesAndErrorsReplaceTheDescription) {
  ScriptedIo io;
  FakePreview preview;
  preview.polls.push_back(std::optional<std::string>());
  preview.polls.push_back(std::optional<std::string>("Preparing playback \u00b7 Space to stop"));
  preview.polls.push_back(fail(Error("inner").context("outer")));
  io.events.push_back(std::optional<Event>());  // the wait passes without a key
  io.events.push_back(std::optional<Event>());
  io.keys("\x1b[I");  // a focus event changes nothing
  io.keys("\r");
  const Result<std::optional<size_t>> r =
      run_select_with_preview(io, "Voice", "Describe", kVoices, 1, preview);
  ASSERT_TRUE(r);
  ASSERT_EQ(io.frames.size(), 3u);
  EXPECT_EQ(io.frames[1], frame_with("Preparing playback \u00b7 Space to stop", 1));
  EXPECT_EQ(io.frames[2], frame_with("outer: inner", 1));
}

// A failing toggle's message becomes the description and the menu goes on. The later read error
// comes back without the context run_select adds, and stop is still the last call.
TEST(PreviewMenu, ToggleErrorBecomesTheMessage) {
  ScriptedIo io;
  FakePreview preview;
  preview.toggles.push_back(fail("Install this model first to preview its voices."));
  io.keys(" \x1b[1;1:3B");  // then a key release: ignored
  io.events.push_back(fail(Error::os(5)));
  const Result<std::optional<size_t>> r =
      run_select_with_preview(io, "Voice", "Describe", kVoices, 0, preview);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "Input/output error (os error 5)");
  EXPECT_EQ(io.frames.back(), frame_with("Install this model first to preview its voices.", 0));
  EXPECT_EQ(preview.calls.back(), "stop");
}

// When create fails, the preview is stopped once and no frame is written.
TEST(PreviewMenu, StartingStateErrorStopsThePreview) {
  ScriptedIo io;
  FakePreview preview;
  const Result<std::optional<size_t>> r =
      run_select_with_preview(io, "Voice", "Describe", {item("x", "", false)}, 0, preview);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "interactive menu has no available choices");
  EXPECT_EQ(preview.calls, std::vector<std::string>{"stop"});
  EXPECT_TRUE(io.frames.empty());
}

// ---- input --------------------------------------------------------------------------------

struct InputCase {
  const char* name;
  std::string typed;
  std::optional<std::string> expected;
};

void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class Input : public ::testing::TestWithParam<InputCase> {};

TEST_P(Input, ReadsOneLine) {
  // The typed bytes go in through one pipe and the prompt comes back through the other.
  Pipe in = *Pipe::create();
  Pipe out = *Pipe::create();
  ASSERT_TRUE(write_all(in.write.get(), GetParam().typed));
  // Closing the write end lets input_line reach end of input after the typed bytes, which
  // EndOfInput and NoLineEnd rely on.
  in.write.reset();
  const Result<std::optional<std::string>> r =
      input_line(in.read.get(), out.write.get(), "Title", "Prompt");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, GetParam().expected);
  // Closed so that read_all reaches end of file after the prompt.
  out.write.reset();
  // The prompt is written the same way whatever is typed.
  EXPECT_EQ(*read_all(out.read.get()), "\nTitle\nPrompt\n> ");
}

// No bytes at all give no value, while a line of spaces gives an empty string. Surrounding spaces
// are trimmed, only the first line is read, and a last line with no line feed still counts.
INSTANTIATE_TEST_SUITE_P(Cases, Input,
                         ::testing::Values(InputCase{"EndOfInput", "", std::nullopt},
                                           InputCase{"Spaces", "   \n", std::string()},
                                           InputCase{"Trimmed", "  x \n", std::string("x")},
                                           InputCase{"OnlyFirstLine", "a\nb\n", std::string("a")},
                                           InputCase{"NoLineEnd", "z", std::string("z")}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune::setup::wizard
