#pragma once
// The program's own terminal layer: raw mode on standard input, the size of standard output, a
// pure key decoder over bytes, and reads of one event at a time. Menus are the only users; they
// draw with the few escape sequences listed below and nothing else.
#include <termios.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fd.hpp"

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

// Reads one event from standard input, a byte at a time so that keys typed ahead stay queued
// for the next reader. `resize_fd` (or -1) is polled beside it and gives a Resize event.
// `timeout` bounds the wait for the first byte: nothing when it passes. A read that ends (0) or
// fails is an error.
Result<std::optional<Event>> read_event(int resize_fd,
                                        std::optional<std::chrono::milliseconds> timeout);

}  // namespace kestrune::terminal
