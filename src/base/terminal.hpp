#pragma once
// The program's own terminal layer: raw mode on standard input, the size of standard output, a
// pure key decoder over bytes, and reads of one event at a time. Menus are the only users; they
// draw with the few escape sequences listed below and nothing else.
#include <signal.h>
#include <sys/types.h>
#include <termios.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/interrupt_timer.hpp"
#include "base/signal_flags.hpp"
#include "base/wait.hpp"

namespace kestrune::terminal {

// The escape sequences the menus write. Nothing else reaches the terminal from this layer.
inline constexpr std::string_view kEnterAltScreen = "\x1b[?1049h";
inline constexpr std::string_view kLeaveAltScreen = "\x1b[?1049l";
inline constexpr std::string_view kHideCursor = "\x1b[?25l";
inline constexpr std::string_view kShowCursor = "\x1b[?25h";
inline constexpr std::string_view kClearScreen = "\x1b[2J";
inline constexpr std::string_view kCursorHome = "\x1b[1;1H";
inline constexpr std::string_view kCyan = "\x1b[38;5;14m";
inline constexpr std::string_view kDarkGrey = "\x1b[38;5;8m";
inline constexpr std::string_view kDefaultColour = "\x1b[39m";
inline constexpr std::string_view kReset = "\x1b[0m";
inline constexpr std::string_view kDim = "\x1b[2m";
inline constexpr std::string_view kLineEnd = "\r\n";

enum class KeyCode { Char, Up, Down, Left, Right, Enter, Esc, Other };
enum class KeyKind { Press, Repeat, Release };

// Modifier bits, as the terminal reports them.
inline constexpr unsigned kShift = 1;
inline constexpr unsigned kAlt = 2;
inline constexpr unsigned kCtrl = 4;

struct Key {
  KeyCode code = KeyCode::Other;
  char32_t ch = 0;  // the character of KeyCode::Char (lower case 'c' for Ctrl+C)
  unsigned modifiers = 0;
  KeyKind kind = KeyKind::Press;
  bool operator==(const Key&) const = default;
};

enum class EventType { Key, Resize, Focus, Mouse };

struct Event {
  EventType type = EventType::Key;
  Key key;
  bool operator==(const Event&) const = default;
};

// The result of decoding the start of a byte string.
struct Decoded {
  // The event, or nothing when the bytes are the start of a longer sequence (a lone ESC among
  // them: the caller decides after a short wait that it was the Esc key, see lone_escape()).
  std::optional<Event> event;
  size_t consumed = 0;  // bytes the event used; 0 when incomplete
};

// Decodes the first event of `bytes`. Pure: it never reads, and ill-formed input always gives
// an event (an ignored key) that consumes at least one byte, so a caller can never loop.
Decoded decode(std::string_view bytes);

// The Esc key, for an ESC byte with nothing after it.
Event lone_escape();

// How long an ESC may wait for the rest of its sequence before it counts as the Esc key.
inline constexpr std::chrono::milliseconds kEscapeWait{50};

struct Size {
  unsigned columns = 0;
  unsigned rows = 0;
};

// The size of the terminal on standard output.
Result<Size> size();

// Raw mode on standard input for as long as the guard lives; the saved attributes come back on
// release.
class RawMode {
 public:
  static Result<RawMode> enable();
  RawMode(RawMode&& o) noexcept : saved_(o.saved_), active_(o.active_) { o.active_ = false; }
  RawMode& operator=(RawMode&&) = delete;
  RawMode(const RawMode&) = delete;
  ~RawMode() { release(); }
  void release();

 private:
  RawMode() = default;
  termios saved_{};
  bool active_ = false;
};

// Resize notices (SIGWINCH) through a self-pipe while the watcher lives; the disposition we found
// comes back on release.
class ResizeWatch {
 public:
  static Result<ResizeWatch> start();
  ResizeWatch(ResizeWatch&& o) noexcept;
  ResizeWatch& operator=(ResizeWatch&&) = delete;
  ResizeWatch(const ResizeWatch&) = delete;
  ~ResizeWatch() { release(); }
  void release();
  int fd() const { return read_end_.get(); }
  // Empties the pipe.
  void drain() const;

 private:
  ResizeWatch() = default;
  Fd read_end_;
  bool active_ = false;
};

// The signals that end a program from outside: a kill, a hang-up, an interrupt, a quit.
inline constexpr std::array<int, 4> kStopSignals{SIGTERM, SIGHUP, SIGINT, SIGQUIT};

// The stop signals taken over by whoever holds the terminal in a state the user's shell cannot
// live with, so that it can put the terminal back before the program ends by them. While a watch
// lives, they are blocked on this thread and their handlers only record them; read_event lets them
// through inside its waits alone, so one that comes at any moment ends the wait at once and none
// slips in between a look at the flags and the next sleep. (Output lets them through for a write
// that may sleep as well, where a timer bounds that gap instead.) A signal ignored when the watch
// starts stays ignored.
class StopSignals {
 public:
  static Result<std::unique_ptr<StopSignals>> watch();
  // The handlers go first and the signal mask found comes back after them, so a signal that
  // arrived but was never reported by arrived() is not lost: it meets whatever disposition is
  // found then (the default one ends the process).
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The signal mask to wait under.
  const sigset_t* wait_mask() const { return blocked_->wait_mask(); }
  // Lets pending stop signals through, then the first of kStopSignals that arrived, or 0.
  int arrived();
  // The same, without counting the signal as reported: unless arrived() reports it later, the
  // watch still hands it on when it ends.
  int pending() const;

 private:
  StopSignals() = default;
  std::optional<BlockedSignals> blocked_;
  std::array<signal_flags::Flag, kStopSignals.size()> flags_;
  std::array<signal_flags::Registration, kStopSignals.size()> registrations_;
  bool reported_ = false;
};

// How long the terminal gets to take what puts it back once a stop signal has come: a terminal
// that stopped reading must not keep the program from ending by it.
inline constexpr std::chrono::milliseconds kRestoreWait{100};

// The bytes at the start of `rest` that finish the escape sequence or character at the end of
// `written`, `written` and `rest` being one text cut in two; empty when the cut falls between
// them. Written first after a cut, they keep what follows from being read as part of it.
std::string_view rest_of_cut(std::string_view written, std::string_view rest);

// How long a write to a descriptor that may block sleeps in the kernel before it looks at the
// stop signals again. Those that come while it sleeps end the sleep at once; only one that comes in
// the instant before it began waits this long, well within kRestoreWait.
inline constexpr std::chrono::milliseconds kBlockedWriteSlice{20};

// Standard output while a program holds the terminal. A terminal that stops reading (a stalled
// link, a frozen window) blocks a write only until a stop signal comes. The bytes go through a
// non-blocking open file description of the terminal's own where one can be had (the flags of
// standard output's are shared with the shell, so they stay as they are), and a write waits for
// room under the stop mask as a wait for a key does. Otherwise they go to standard output as it
// is, in blocking writes of everything left that a timer cuts short every kBlockedWriteSlice,
// with the stop signals let through meanwhile; a write that the terminal cut short waits for it
// to report room before the next, as on a descriptor of its own. It writes on the thread that
// made it, which alone the timer interrupts.
class Output {
 public:
  // Standard output: opened again when it is a terminal that can be, through /proc or, when it is
  // the controlling terminal, through /dev/tty; otherwise written as it is.
  static Output standard(StopSignals* stops);
  // Writes to `fd`, which a caller keeps open; without O_NONBLOCK it is written as standard
  // output is when it cannot be opened again.
  Output(int fd, StopSignals* stops);

  // Writes all of `bytes`. A stop signal that comes while the terminal takes nothing more ends it
  // with signal_flags::stopped_by; what was written stays written.
  Result<void> write(std::string_view bytes);
  // Writes `bytes` that put the terminal back, after the rest of anything a stopped write cut
  // off. It waits for the terminal for as long as no stop signal is pending, and for
  // kRestoreWait once one is; what the terminal has not taken by then is given up. On standard
  // output as it is, once half of that time has passed, what the terminal still holds is dropped
  // first and `bytes` are written from their start, in one write at least however late that is.
  // A signal that arrives meanwhile stays unreported.
  void restore(std::string_view bytes);

 private:
  Output(Fd own, int fd, StopSignals* stops);
  // What a write is for: a frame, or the bytes that put the terminal back.
  enum class Purpose { Frame, Restore };
  // How one write goes: all that is left at once, on a descriptor that never blocks; all that is
  // left in a blocking write that the timer cuts short; or, where no timer could be had, a byte
  // at a time, each after the terminal reported room.
  enum class Step { Whole, Bounded, OneByte };
  // How long a write may still wait for room: nothing when it must end now, a negative time for
  // no limit. Asked before every wait and after it.
  using Patience = std::function<std::optional<std::chrono::nanoseconds>()>;
  // How this output's writes go.
  Step step() const;
  // Writes `bytes` until the terminal has taken them all or `patience` ends it; the count taken.
  Result<size_t> put(std::string_view bytes, Purpose purpose, const Patience& patience);
  // The same in blocking writes cut short by the timer, asking `patience` before each one.
  Result<size_t> put_bounded(std::string_view bytes, Purpose purpose, const Patience& patience);
  Fd own_;
  int fd_ = -1;
  bool nonblocking_ = false;
  StopSignals* stops_ = nullptr;
  std::unique_ptr<InterruptTimer> timer_;  // on a descriptor that may block, with stop signals
  std::string cut_;                        // the rest of a sequence a stopped write cut off
};

namespace detail {

// The device number TIOCGDEV gives, in the kernel's encoding
// ((minor & 0xff) | (major << 8) | ((minor & ~0xff) << 12)), as fstat gives one.
dev_t decode_device(unsigned encoded);

}  // namespace detail

// Reads one event from standard input, a byte at a time so that keys typed ahead stay queued
// for the next reader. `resize_fd` (or -1) is polled beside it and gives a Resize event.
// `timeout` bounds the wait for the first byte: nothing when it passes. A read that ends (0) or
// fails is an error. With `stops`, a stop signal that arrives while it waits ends the read with
// signal_flags::stopped_by.
Result<std::optional<Event>> read_event(int resize_fd,
                                        std::optional<std::chrono::milliseconds> timeout,
                                        StopSignals* stops = nullptr);

}  // namespace kestrune::terminal
