// The terminal menu: state, clipping and wrapping by display width, frames, and the loop.
#include "setup/menu/wizard.hpp"

#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <utility>

#include "base/text.hpp"

namespace kestrune::setup::wizard {

namespace {

// C0 controls, DEL and the C1 range; char_width gives them 0 columns, clip drops them, and wrap
// drops all of them except line feed.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The characters of `text`; bytes that are not UTF-8 become U+FFFD.
template <typename F>
void each_char(std::string_view text, F&& f) {
  // The callback receives the character, then the byte offsets where it starts and where the next
  // one begins; next_code_point advances pos past each character.
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const char32_t c = text::next_code_point(text, pos);
    f(c, start, pos);
  }
}

void append(std::string& out, char32_t c) { text::append_utf8(out, c); }

}  // namespace

unsigned char_width(char32_t c) {
  if (is_control(c)) return 0;
  // A negative width from utf8proc counts as 0, so the result is always 0, 1 or 2; combining marks
  // give 0 and wide East Asian characters give 2.
  const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
  return w < 0 ? 0 : static_cast<unsigned>(w);
}

// An in-range, available start is kept; otherwise the first available item is used, e.g. items
// [unavailable, available, available] with start 7 give index 1.
Result<MenuState> MenuState::create(const std::vector<MenuItem>& items, size_t start) {
  if (items.empty()) return fail("interactive menu has no choices");
  if (std::none_of(items.begin(), items.end(), [](const MenuItem& i) { return i.available; }))
    return fail("interactive menu has no available choices");
  if (start < items.size() && items[start].available) return MenuState{start};
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i].available) return MenuState{i};
  return MenuState{0};  // not reached: an available item exists
}

MenuOutcome MenuState::apply(MenuAction action, const std::vector<MenuItem>& items) {
  using Kind = MenuOutcome::Kind;
  const size_t n = items.size();
  switch (action) {
    case MenuAction::Up:
    case MenuAction::Down: {
      if (n == 0) return {Kind::Continue, 0};
      // The scan wraps around and takes at most n steps, skipping unavailable items; e.g. with n =
      // 4, index 3 and items[0] unavailable, Down lands on 1, and a lone available item leads back
      // to itself.
      size_t i = index;
      for (size_t step = 0; step < n; ++step) {
        i = action == MenuAction::Down ? (i + 1) % n : (i + n - 1) % n;
        if (items[i].available) break;
      }
      if (items[i].available) index = i;
      return {Kind::Continue, 0};
    }
    case MenuAction::Select:
      return {Kind::Chosen, index};
    case MenuAction::Cancel:
      return {Kind::Cancelled, 0};
    case MenuAction::Ignore:
      break;
  }
  return {Kind::Continue, 0};
}

std::string clip(std::string_view text, size_t width) {
  // One column is held back from width; e.g. width 5 leaves 4 for "日本語", which takes 日本, and once
  // 語 does not fit, ended drops every later character, even narrow ones.
  size_t left = width == 0 ? 0 : width - 1;
  std::string out;
  bool ended = false;
  each_char(text, [&](char32_t c, size_t, size_t) {
    if (ended || is_control(c)) return;
    const unsigned w = char_width(c);
    if (w > left) {
      ended = true;
      return;
    }
    left -= w;
    append(out, c);
  });
  return out;
}

std::string wrap(std::string_view text, size_t width, size_t indent) {
  // Columns per line after the indent and one spare column, e.g. width 40 with indent 6 gives 33;
  // when width is at most indent + 1 the budget is 1, so each character gets its own line.
  const size_t budget = width > indent + 1 ? width - indent - 1 : 1;
  const std::string line_break = "\r\n" + std::string(indent, ' ');

  // Input lines of words, control characters other than line feed dropped.
  std::vector<std::vector<std::u32string>> lines(1);
  std::u32string word;
  auto end_word = [&] {
    if (!word.empty()) lines.back().push_back(std::move(word));
    word.clear();
  };
  // Each line feed opens a new input line, so blank lines survive as empty rows, while runs of
  // other white space only end a word and collapse into one space.
  each_char(text, [&](char32_t c, size_t, size_t) {
    if (c == '\n') {
      end_word();
      lines.emplace_back();
    } else if (is_control(c)) {
      return;
    } else if (text::is_white_space(c)) {
      end_word();
    } else {
      word.push_back(c);
    }
  });
  end_word();

  // A word joins the current line after one space if it fits; otherwise it begins a new line, and
  // a word longer than the budget is cut by character. With budget 5, "ab cdefgh" gives "ab",
  // "cdefg", "h".
  std::string out;
  for (size_t l = 0; l < lines.size(); ++l) {
    if (l > 0) out += line_break;
    size_t used = 0;
    bool holds = false;
    for (const std::u32string& w : lines[l]) {
      size_t ww = 0;
      for (char32_t c : w) ww += char_width(c);
      if (holds && used + 1 + ww <= budget) {
        out += ' ';
        for (char32_t c : w) append(out, c);
        used += 1 + ww;
        continue;
      }
      if (holds) {
        out += line_break;
        used = 0;
        holds = false;
      }
      for (char32_t c : w) {
        const unsigned cw = char_width(c);
        if (holds && used + cw > budget) {
          out += line_break;
          used = 0;
        }
        append(out, c);
        used += cw;
        holds = true;
      }
    }
  }
  return out;
}

// Ctrl+C is matched before the modifier filter, so it cancels even though every other modified key
// is ignored; releases never act, and k, j and q mirror Up, Down and Esc.
MenuAction action_for(const terminal::Event& event) {
  using terminal::KeyCode;
  if (event.type != terminal::EventType::Key) return MenuAction::Ignore;
  const terminal::Key& k = event.key;
  if (k.kind == terminal::KeyKind::Release) return MenuAction::Ignore;
  if (k.code == KeyCode::Char && k.ch == U'c' && k.modifiers == terminal::kCtrl)
    return MenuAction::Cancel;
  if (k.modifiers != 0) return MenuAction::Ignore;
  switch (k.code) {
    case KeyCode::Up:
      return MenuAction::Up;
    case KeyCode::Down:
      return MenuAction::Down;
    case KeyCode::Enter:
      return MenuAction::Select;
    case KeyCode::Esc:
      return MenuAction::Cancel;
    case KeyCode::Char:
      if (k.ch == U'k') return MenuAction::Up;
      if (k.ch == U'j') return MenuAction::Down;
      if (k.ch == U'q') return MenuAction::Cancel;
      return MenuAction::Ignore;
    default:
      return MenuAction::Ignore;
  }
}

namespace {

// The result always has at least one piece: "" gives {""}, and a trailing CR LF gives an empty
// last piece.
std::vector<std::string> split_crlf(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find("\r\n", start);
    if (at == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 2;
  }
}

}  // namespace

std::string build_frame(terminal::Size size, std::string_view title, std::string_view description,
                        const std::vector<MenuItem>& items, const MenuState& state) {
  if (size.columns == 0 || size.rows == 0) size = {80, 24};
  const size_t width = size.columns;
  const size_t height = size.rows;

  // The description appears only from 8 rows up, capped at height − 5 lines, and the header is
  // then capped at height − 2 lines; at 24 rows that is up to 19 description lines.
  std::vector<std::string> header{clip(title, width)};
  if (height >= 8) {
    std::vector<std::string> lines = split_crlf(wrap(description, width, 0));
    if (lines.size() > height - 5) lines.resize(height - 5);
    for (std::string& l : lines) header.push_back(std::move(l));
  }
  header.resize(std::min(header.size(), height >= 2 ? height - 2 : 0));

  // Rows left for items after the header and one footer line, e.g. 24 − (4 + 1) = 19; at least 1.
  const size_t area = height > header.size() + 1 ? height - (header.size() + 1) : 1;

  struct Row {
    size_t item;
    std::string text;
  };
  std::vector<Row> rows;
  size_t selected_row = 0;
  // Each item gives a marked label row plus at least one detail row, even when the detail is
  // empty; wrap already indents every later piece by six spaces, so only the first gets them added
  // here.
  for (size_t i = 0; i < items.size(); ++i) {
    if (i == state.index) selected_row = rows.size();
    const std::string marker = i == state.index ? "  \u203a " : "    ";
    rows.push_back({i, clip(marker + items[i].label, width)});
    const std::vector<std::string> pieces = split_crlf(wrap(items[i].detail, width, 6));
    for (size_t p = 0; p < pieces.size(); ++p)
      rows.push_back({i, clip(p == 0 ? "      " + pieces[p] : pieces[p], width)});
  }

  // The selected label row is placed a third of the way down the area, clamped so the last page
  // stays full; e.g. area 18, selected row 30 and 40 rows give 24, clamped to 22.
  size_t first = selected_row > area / 3 ? selected_row - area / 3 : 0;
  const size_t last_start = rows.size() > area ? rows.size() - area : 0;
  first = std::min(first, last_start);

  auto colour = [&](const Row& r) {
    if (!items[r.item].available) return terminal::kDarkGrey;
    if (r.item == state.index) return terminal::kCyan;
    return terminal::kDefaultColour;
  };

  std::string out;
  out += terminal::kClearScreen;
  out += terminal::kCursorHome;
  for (const std::string& h : header) {
    out += h;
    out += terminal::kLineEnd;
  }
  // At a single row, header and footer are gone, and only the first visible row is drawn, without
  // a line end.
  if (height == 1) {
    if (first < rows.size()) {
      out += colour(rows[first]);
      out += rows[first].text;
      out += terminal::kReset;
    }
    return out;
  }
  for (size_t r = first; r < rows.size() && r < first + area; ++r) {
    out += colour(rows[r]);
    out += rows[r].text;
    out += terminal::kReset;
    out += terminal::kLineEnd;
  }
  out += terminal::kDim;
  // The position is 1-based, e.g. "3/7" for index 2 of seven items.
  out += clip(std::to_string(state.index + 1) + "/" + std::to_string(items.size()) +
                  " \u00b7 \u2191\u2193 navigate \u00b7 Enter select \u00b7 Esc cancel",
              width);
  out += terminal::kReset;
  return out;
}

// ---- The terminal ----------------------------------------------------------------------------

terminal::Size TerminalIo::size() {
  // A size that cannot be read becomes 0 by 0, which build_frame turns into 80 by 24.
  const Result<terminal::Size> s = terminal::size();
  return s ? *s : terminal::Size{};
}

Result<void> TerminalIo::write(std::string_view bytes) { return out_.write(bytes); }

Result<std::optional<terminal::Event>> TerminalIo::next_event(
    std::optional<std::chrono::milliseconds> timeout) {
  return terminal::read_event(resize_fd_, timeout, stops_);
}

namespace {

// Undoes the opening sequence of open: the cursor is shown again and the alternate screen is left.
std::string closing_sequence() {
  std::string closing;
  closing += terminal::kShowCursor;
  closing += terminal::kLeaveAltScreen;
  return closing;
}

}  // namespace

TerminalSession::TerminalSession(std::unique_ptr<terminal::StopSignals> stops,
                                 terminal::RawMode raw, terminal::ResizeWatch resize,
                                 terminal::Output out)
    : stops_(std::move(stops)), raw_(std::move(raw)), resize_(std::move(resize)) {
  // io_ borrows the resize descriptor and the stop-signal pointer; both owners live in this
  // session until release.
  io_.emplace(resize_->fd(), std::move(out), stops_.get());
  open_ = true;
}

Result<TerminalSession> TerminalSession::open() {
  // Taken over before the terminal changes: a stop signal from here on waits for the first wait
  // (for a key, or for a terminal that stopped reading), which ends the menu and puts the
  // terminal back.
  std::unique_ptr<terminal::StopSignals> stops =
      TRY(terminal::StopSignals::watch(), "open interactive setup screen");
  terminal::RawMode raw = TRY(terminal::RawMode::enable());
  terminal::Output out = terminal::Output::standard(stops.get());
  std::string opening;
  opening += terminal::kEnterAltScreen;
  opening += terminal::kHideCursor;
  // Each failure after raw mode began puts the screen back and leaves raw mode before returning;
  // the stop signals are dropped only afterwards, when stops goes out of scope.
  if (Result<void> w = out.write(opening); !w) {
    out.restore(closing_sequence());
    raw.release();
    return fail(std::move(w.error()).context("open interactive setup screen"));
  }
  Result<terminal::ResizeWatch> resize = terminal::ResizeWatch::start();
  if (!resize) {
    out.restore(closing_sequence());
    raw.release();
    return fail(std::move(resize.error()).context("open interactive setup screen"));
  }
  return TerminalSession(std::move(stops), std::move(raw), std::move(*resize), std::move(out));
}

// Teardown runs in reverse order of opening; open_ makes a second call, and any call on a
// moved-from session, do nothing.
void TerminalSession::release() {
  if (!open_) return;
  open_ = false;
  if (resize_) resize_->release();
  io_->restore(closing_sequence());
  if (raw_) raw_->release();
  // Only once the terminal is back may a stop signal that the menu never saw end the program.
  stops_.reset();
}

MenuIo& TerminalSession::io() { return *io_; }

Result<std::optional<size_t>> run_select(MenuIo& io, std::string_view title,
                                         std::string_view description,
                                         const std::vector<MenuItem>& items, size_t start) {
  MenuState state = TRY(MenuState::create(items, start));
  for (;;) {
    // The frame is redrawn after every event, including resizes and ignored keys, and the wait has
    // no timeout.
    TRY(io.write(build_frame(io.size(), title, description, items, state)));
    const std::optional<terminal::Event> event =
        TRY(io.next_event(std::nullopt), "read terminal input");
    if (!event) continue;
    const MenuOutcome outcome = state.apply(action_for(*event), items);
    if (outcome.kind == MenuOutcome::Kind::Chosen) return outcome.index;
    if (outcome.kind == MenuOutcome::Kind::Cancelled) return std::nullopt;
  }
}

Result<std::optional<size_t>> select(std::string_view title, std::string_view description,
                                     const std::vector<MenuItem>& items, size_t start) {
  TerminalSession session = TRY(TerminalSession::open());
  return run_select(session.io(), title, description, items, start);
}

namespace {

// Space on a key press (a held key's repeats do not toggle again).
bool is_space_press(const terminal::Event& e) {
  return e.type == terminal::EventType::Key && e.key.kind == terminal::KeyKind::Press &&
         e.key.code == terminal::KeyCode::Char && e.key.ch == U' ' && e.key.modifiers == 0;
}

Result<std::optional<size_t>> preview_loop(MenuIo& io, std::string_view title,
                                           std::string_view description,
                                           const std::vector<MenuItem>& items, MenuState state,
                                           Preview& preview) {
  // message starts as the description and is replaced by preview messages until a mapped key
  // brings the description back.
  std::string message(description);
  bool drawn = false;
  bool resized = false;
  size_t drawn_index = 0;
  std::string drawn_message;
  auto show = [&message](Result<std::string> r) {
    message = r ? std::move(*r) : r.error().render();
  };
  for (;;) {
    // A poll error becomes the shown message and the loop goes on.
    Result<std::optional<std::string>> polled = preview.poll();
    if (!polled) {
      message = polled.error().render();
    } else if (*polled) {
      message = std::move(**polled);
    }
    // Redrawing only on a change keeps the 100 ms wake-ups from repainting the screen when nothing
    // happened.
    if (!drawn || resized || drawn_index != state.index || drawn_message != message) {
      TRY(io.write(build_frame(io.size(), title, message, items, state)));
      drawn = true;
      resized = false;
      drawn_index = state.index;
      drawn_message = message;
    }
    // The timeout makes poll run about every kPreviewPoll while no key arrives, so a finished or
    // timed-out sample is noticed.
    const std::optional<terminal::Event> event = TRY(io.next_event(kPreviewPoll));
    if (!event) continue;
    if (event->type == terminal::EventType::Resize) {
      resized = true;
      continue;
    }
    if (is_space_press(*event)) {
      show(preview.toggle(state.index));
      continue;
    }
    const MenuAction action = action_for(*event);
    // Any mapped key, even Up or Down, stops the sample before acting; ignored keys leave it
    // playing.
    if (action != MenuAction::Ignore) {
      preview.stop();
      message = std::string(description);
    }
    const MenuOutcome outcome = state.apply(action, items);
    if (outcome.kind == MenuOutcome::Kind::Chosen) return outcome.index;
    if (outcome.kind == MenuOutcome::Kind::Cancelled) return std::nullopt;
  }
}

}  // namespace

Result<std::optional<size_t>> run_select_with_preview(MenuIo& io, std::string_view title,
                                                      std::string_view description,
                                                      const std::vector<MenuItem>& items,
                                                      size_t start, Preview& preview) {
  // The preview is stopped on every way out: a failed create, an error passed up from the loop, a
  // choice and a cancel.
  Result<MenuState> state = MenuState::create(items, start);
  if (!state) {
    preview.stop();
    return fail(std::move(state.error()));
  }
  Result<std::optional<size_t>> r = preview_loop(io, title, description, items, *state, preview);
  preview.stop();
  return r;
}

Result<std::optional<size_t>> select_with_preview(std::string_view title,
                                                  std::string_view description,
                                                  const std::vector<MenuItem>& items, size_t start,
                                                  Preview& preview) {
  TerminalSession session = TRY(TerminalSession::open());
  return run_select_with_preview(session.io(), title, description, items, start, preview);
}

Result<std::optional<std::string>> input_line(int in, int out, std::string_view title,
                                              std::string_view prompt) {
  std::string text = "\n";
  text += title;
  text += "\n";
  text += prompt;
  text += "\n> ";
  TRY(write_all(out, text));
  std::string line;
  bool any = false;
  for (;;) {
    char b = 0;
    // Reading one byte at a time leaves anything after the newline unread in `in`; EINTR is
    // retried.
    const ssize_t n = ::read(in, &b, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    if (n == 0) break;
    any = true;
    line.push_back(b);
    if (b == '\n') break;
  }
  // End of input before any byte gives nothing, but a bare newline gives an empty string, and end
  // of input after some bytes returns them trimmed.
  if (!any) return std::nullopt;
  return std::string(text::trim(line));
}

Result<std::optional<size_t>> TerminalSetupSelector::select(std::string_view title,
                                                            std::string_view description,
                                                            const std::vector<MenuItem>& items,
                                                            size_t start) {
  // The terminal selector opens a fresh TerminalSession for each question and restores the
  // terminal after it.
  return wizard::select(title, description, items, start);
}

Result<std::optional<std::string>> TerminalSetupSelector::input(std::string_view title,
                                                                std::string_view prompt) {
  return input_line(STDIN_FILENO, STDOUT_FILENO, title, prompt);
}

}  // namespace kestrune::setup::wizard
