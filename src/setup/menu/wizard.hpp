#pragma once
// The full-screen keyboard menu every guided setup flow asks its questions with, and the one-line
// text prompt. The frame is built by a pure function, so what reaches the terminal can be checked
// byte for byte; the loop reads its events and writes its frames through a MenuIo, which is the
// terminal itself in the program.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/terminal.hpp"

namespace kestrune::setup::wizard {

struct MenuItem {
  std::string label;
  std::string detail;
  bool available = true;

  // An item that can be chosen.
  static MenuItem available_item(std::string_view label, std::string_view detail) {
    return MenuItem{std::string(label), std::string(detail), true};
  }
};

enum class MenuAction { Up, Down, Select, Cancel, Ignore };

struct MenuOutcome {
  enum class Kind { Continue, Chosen, Cancelled };
  Kind kind = Kind::Continue;
  size_t index = 0;  // of Chosen
  bool operator==(const MenuOutcome&) const = default;
};

// The selected index; it always names an available item of its list.
struct MenuState {
  size_t index = 0;

  static Result<MenuState> create(const std::vector<MenuItem>& items, size_t start);
  MenuOutcome apply(MenuAction action, const std::vector<MenuItem>& items);
};

// `text` cut to `width` - 1 display columns, control characters dropped.
std::string clip(std::string_view text, size_t width);

// `text` word-wrapped to `width` - `indent` - 1 columns; line breaks are CR LF followed by
// `indent` spaces, the first line carries no indent.
std::string wrap(std::string_view text, size_t width, size_t indent);

// The display width of one character: 0, 1 or 2 columns.
unsigned char_width(char32_t c);

// The menu action of a key press or repeat; everything else is ignored.
MenuAction action_for(const terminal::Event& event);

// One complete frame at `size` (0 columns or rows meaning 80 by 24): from clearing the screen to
// the footer, without flushing.
std::string build_frame(terminal::Size size, std::string_view title, std::string_view description,
                        const std::vector<MenuItem>& items, const MenuState& state);

// Where a menu reads its events and writes its frames.
class MenuIo {
 public:
  virtual ~MenuIo() = default;
  // The current size; 0 by 0 when it cannot be read.
  virtual terminal::Size size() = 0;
  // Writes and flushes.
  virtual Result<void> write(std::string_view bytes) = 0;
  // The next event; nothing when `timeout` passed first.
  virtual Result<std::optional<terminal::Event>> next_event(
      std::optional<std::chrono::milliseconds> timeout) = 0;
};

// Standard input and `out`, with resize notices from `resize_fd`; with `stops`, a stop signal
// ends a wait for the next event, or for the terminal to take a frame, with
// signal_flags::stopped_by.
class TerminalIo : public MenuIo {
 public:
  TerminalIo(int resize_fd, terminal::Output out, terminal::StopSignals* stops = nullptr)
      : resize_fd_(resize_fd), out_(std::move(out)), stops_(stops) {}
  terminal::Size size() override;
  Result<void> write(std::string_view bytes) override;
  Result<std::optional<terminal::Event>> next_event(
      std::optional<std::chrono::milliseconds> timeout) override;
  // Puts the terminal back with `bytes` (see terminal::Output::restore).
  void restore(std::string_view bytes) { out_.restore(bytes); }

 private:
  int resize_fd_;
  terminal::Output out_;
  terminal::StopSignals* stops_;
};

// The terminal in menu mode: raw mode, the alternate screen and a hidden cursor, and resize
// notices. Releasing it restores the terminal, whatever happened in between. While it is held the
// stop signals (SIGTERM, SIGHUP, SIGINT, SIGQUIT) no longer end the program where it stands: a
// wait for a key, or for a terminal that stopped reading to take a frame, returns
// signal_flags::stopped_by, the menu returns it, the terminal comes back as on any other way out
// (as far as a terminal that still does not read takes it within terminal::kRestoreWait), and the
// entry ends the program by that signal.
class TerminalSession {
 public:
  static Result<TerminalSession> open();
  TerminalSession(TerminalSession&& o) noexcept
      : stops_(std::move(o.stops_)),
        raw_(std::move(o.raw_)),
        resize_(std::move(o.resize_)),
        io_(std::move(o.io_)),
        open_(o.open_) {
    o.raw_.reset();
    o.resize_.reset();
    o.io_.reset();
    o.open_ = false;
  }
  TerminalSession& operator=(TerminalSession&&) = delete;
  TerminalSession(const TerminalSession&) = delete;
  ~TerminalSession() { release(); }
  void release();

  // Reads and writes through this terminal.
  MenuIo& io();

 private:
  TerminalSession(std::unique_ptr<terminal::StopSignals> stops, terminal::RawMode raw,
                  terminal::ResizeWatch resize, terminal::Output out);
  std::unique_ptr<terminal::StopSignals> stops_;
  std::optional<terminal::RawMode> raw_;
  std::optional<terminal::ResizeWatch> resize_;
  std::optional<TerminalIo> io_;
  bool open_ = false;
};

// The menu loop on an open terminal: the chosen index, nothing when cancelled.
Result<std::optional<size_t>> run_select(MenuIo& io, std::string_view title,
                                         std::string_view description,
                                         const std::vector<MenuItem>& items, size_t start);

// Opens the terminal, runs the menu and restores the terminal.
Result<std::optional<size_t>> select(std::string_view title, std::string_view description,
                                     const std::vector<MenuItem>& items, size_t start);

// Something the menu can play for the highlighted item while the user chooses.
class Preview {
 public:
  virtual ~Preview() = default;
  // A new message, nothing new, or an error shown as the message.
  virtual Result<std::optional<std::string>> poll() = 0;
  // Ends whatever runs and cleans up; never fails.
  virtual void stop() = 0;
  // Starts or stops the preview of item `index`; its message, or an error shown as the message.
  virtual Result<std::string> toggle(size_t index) = 0;
};

// How often the preview menu looks at its preview while no key comes.
inline constexpr std::chrono::milliseconds kPreviewPoll{100};

// The menu loop with a preview on an open terminal: Space toggles the preview of the selected
// item, its messages replace the description, and every mapped key stops it first.
Result<std::optional<size_t>> run_select_with_preview(MenuIo& io, std::string_view title,
                                                      std::string_view description,
                                                      const std::vector<MenuItem>& items,
                                                      size_t start, Preview& preview);

Result<std::optional<size_t>> select_with_preview(std::string_view title,
                                                  std::string_view description,
                                                  const std::vector<MenuItem>& items, size_t start,
                                                  Preview& preview);

// The text prompt: writes "\n{title}\n{prompt}\n> " to `out` and reads one line from `in`;
// nothing at end of input, otherwise the line without surrounding white space.
Result<std::optional<std::string>> input_line(int in, int out, std::string_view title,
                                              std::string_view prompt);

// How the guided flows ask their questions.
class SetupSelector {
 public:
  virtual ~SetupSelector() = default;
  virtual Result<std::optional<size_t>> select(std::string_view title, std::string_view description,
                                               const std::vector<MenuItem>& items,
                                               size_t start) = 0;
  virtual Result<std::optional<std::string>> input(std::string_view title,
                                                   std::string_view prompt) = 0;
};

class TerminalSetupSelector : public SetupSelector {
 public:
  Result<std::optional<size_t>> select(std::string_view title, std::string_view description,
                                       const std::vector<MenuItem>& items, size_t start) override;
  Result<std::optional<std::string>> input(std::string_view title,
                                           std::string_view prompt) override;
};

}  // namespace kestrune::setup::wizard
