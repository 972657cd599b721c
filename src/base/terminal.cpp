// Raw mode, size, key decoding and event reads on standard input and output.
#include "base/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace kestrune::terminal {

namespace {

Event key_event(KeyCode code, char32_t ch = 0, unsigned modifiers = 0,
                KeyKind kind = KeyKind::Press) {
  return Event{EventType::Key, Key{code, ch, modifiers, kind}};
}

Decoded done(Event e, size_t consumed) { return Decoded{e, consumed}; }
Decoded incomplete() { return Decoded{std::nullopt, 0}; }

// The character key of one code point, with Shift for upper-case ASCII letters as terminals
// report them.
Event char_key(char32_t c, unsigned modifiers) {
  if (c >= 'A' && c <= 'Z') modifiers |= kShift;
  return key_event(KeyCode::Char, c, modifiers);
}

// The expected length of a UTF-8 sequence from its lead byte, 0 when it cannot lead one.
size_t utf8_length(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// A single key from the byte(s) at the start of `bytes` that are not an escape sequence.
Decoded plain(std::string_view bytes, unsigned modifiers) {
  const auto b = static_cast<unsigned char>(bytes[0]);
  if (b == '\r') return done(key_event(KeyCode::Enter, 0, modifiers), 1);
  if (b == 0x7F || b == '\t' || b == 0) return done(key_event(KeyCode::Other, 0, modifiers), 1);
  if (b < 0x20) return done(key_event(KeyCode::Char, char32_t(b - 1 + 'a'), modifiers | kCtrl), 1);
  const size_t n = utf8_length(b);
  if (n == 0) return done(key_event(KeyCode::Other), 1);
  if (bytes.size() < n) {
    for (size_t i = 1; i < bytes.size(); ++i)
      if ((static_cast<unsigned char>(bytes[i]) & 0xC0) != 0x80)
        return done(key_event(KeyCode::Other), i);
    return incomplete();
  }
  char32_t c = n == 1 ? b : (b & (0xFF >> (n + 1)));
  for (size_t i = 1; i < n; ++i) {
    const auto cb = static_cast<unsigned char>(bytes[i]);
    if ((cb & 0xC0) != 0x80) return done(key_event(KeyCode::Other), i);
    c = (c << 6) | (cb & 0x3F);
  }
  if ((n == 3 && c < 0x800) || (c >= 0xD800 && c <= 0xDFFF) || (n == 4 && c < 0x10000) ||
      c > 0x10FFFF)
    return done(key_event(KeyCode::Other), n);
  return done(char_key(c, modifiers), n);
}

// Splits "1;5" or "106;1:3" into numbers: fields by ';', sub-fields by ':'.
std::vector<std::vector<unsigned>> parameters(std::string_view p) {
  std::vector<std::vector<unsigned>> out(1, std::vector<unsigned>(1, 0));
  for (char c : p) {
    if (c == ';') {
      out.emplace_back(1, 0);
    } else if (c == ':') {
      out.back().push_back(0);
    } else if (c >= '0' && c <= '9') {
      unsigned& v = out.back().back();
      if (v < 100000) v = v * 10 + unsigned(c - '0');
    }
  }
  return out;
}

// A CSI sequence: ESC [ parameters final.
Decoded csi(std::string_view bytes) {
  // Old-style mouse reports carry three raw bytes after "ESC[M".
  if (bytes.size() >= 3 && bytes[2] == 'M') {
    if (bytes.size() < 6) return incomplete();
    return done(Event{EventType::Mouse, {}}, 6);
  }
  size_t i = 2;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b >= 0x40 && b <= 0x7E) break;
    if (b < 0x20 || b > 0x3F) return done(key_event(KeyCode::Other), i);  // not a sequence byte
    ++i;
  }
  if (i >= bytes.size()) return incomplete();
  const std::string_view params = bytes.substr(2, i - 2);
  const char final = bytes[i];
  const size_t used = i + 1;
  if (!params.empty() && params[0] == '<') return done(Event{EventType::Mouse, {}}, used);
  if (params.empty() && (final == 'I' || final == 'O'))
    return done(Event{EventType::Focus, {}}, used);
  const auto fields = parameters(params);
  unsigned modifiers = 0;
  KeyKind kind = KeyKind::Press;
  if (fields.size() >= 2) {
    if (fields[1][0] >= 2) modifiers = fields[1][0] - 1;
    if (fields[1].size() >= 2) {
      const unsigned k = fields[1][1];
      kind = k == 2 ? KeyKind::Repeat : k == 3 ? KeyKind::Release : KeyKind::Press;
    }
  }
  switch (final) {
    case 'A':
      return done(key_event(KeyCode::Up, 0, modifiers, kind), used);
    case 'B':
      return done(key_event(KeyCode::Down, 0, modifiers, kind), used);
    case 'C':
      return done(key_event(KeyCode::Right, 0, modifiers, kind), used);
    case 'D':
      return done(key_event(KeyCode::Left, 0, modifiers, kind), used);
    case 'u': {
      // Keys of the progressive keyboard protocol: ESC [ code ; modifiers : kind u.
      const unsigned code = fields[0][0];
      if (code == 13) return done(key_event(KeyCode::Enter, 0, modifiers, kind), used);
      if (code == 27) return done(key_event(KeyCode::Esc, 0, modifiers, kind), used);
      if (code >= 0x20 && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF) && code != 127)
        return done(key_event(KeyCode::Char, char32_t(code), modifiers, kind), used);
      return done(key_event(KeyCode::Other, 0, modifiers, kind), used);
    }
    default:
      return done(key_event(KeyCode::Other, 0, modifiers, kind), used);
  }
}

}  // namespace

Event lone_escape() { return key_event(KeyCode::Esc); }

Decoded decode(std::string_view bytes) {
  if (bytes.empty()) return incomplete();
  if (bytes[0] != '\x1b') return plain(bytes, 0);
  if (bytes.size() == 1) return incomplete();
  if (bytes[1] == '[') return csi(bytes);
  if (bytes[1] == 'O') {
    if (bytes.size() < 3) return incomplete();
    switch (bytes[2]) {
      case 'A':
        return done(key_event(KeyCode::Up), 3);
      case 'B':
        return done(key_event(KeyCode::Down), 3);
      case 'C':
        return done(key_event(KeyCode::Right), 3);
      case 'D':
        return done(key_event(KeyCode::Left), 3);
      default:
        return done(key_event(KeyCode::Other), 3);
    }
  }
  if (bytes[1] == '\x1b') return done(key_event(KeyCode::Esc, 0, kAlt), 2);
  // ESC before another key is that key with Alt.
  Decoded rest = plain(bytes.substr(1), kAlt);
  if (!rest.event) return rest;
  rest.consumed += 1;
  return rest;
}

Result<Size> size() {
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return fail_os("read terminal size");
  return Size{ws.ws_col, ws.ws_row};
}

Result<RawMode> RawMode::enable() {
  RawMode guard;
  if (tcgetattr(STDIN_FILENO, &guard.saved_) != 0) return fail_os("enable terminal raw mode");
  termios raw = guard.saved_;
  cfmakeraw(&raw);
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return fail_os("enable terminal raw mode");
  guard.active_ = true;
  return guard;
}

void RawMode::release() {
  if (!active_) return;
  active_ = false;
  (void)tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
}

namespace {

std::atomic<int> g_resize_write{-1};
struct sigaction g_previous_winch {};

void on_winch(int) {
  const int saved = errno;
  const int fd = g_resize_write.load();
  if (fd >= 0) {
    const char b = 1;
    (void)!write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

Result<ResizeWatch> ResizeWatch::start() {
  if (g_resize_write.load() >= 0) return fail("terminal resize watch already active");
  Pipe pipe = TRY(Pipe::create(O_NONBLOCK), "watch terminal size");
  ResizeWatch w;
  w.read_end_ = std::move(pipe.read);
  g_resize_write.store(pipe.write.release());
  struct sigaction sa {};
  sa.sa_handler = on_winch;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGWINCH, &sa, &g_previous_winch) != 0) {
    const int err = errno;
    ::close(g_resize_write.exchange(-1));
    return fail_os("watch terminal size", err);
  }
  w.active_ = true;
  return w;
}

ResizeWatch::ResizeWatch(ResizeWatch&& o) noexcept
    : read_end_(std::move(o.read_end_)), active_(std::exchange(o.active_, false)) {}

void ResizeWatch::release() {
  if (!active_) return;
  active_ = false;
  (void)sigaction(SIGWINCH, &g_previous_winch, nullptr);
  const int fd = g_resize_write.exchange(-1);
  if (fd >= 0) ::close(fd);
  read_end_.reset();
}

void ResizeWatch::drain() const {
  char buf[64];
  while (read_end_.valid() && ::read(read_end_.get(), buf, sizeof buf) > 0) {
  }
}

Result<std::unique_ptr<StopSignals>> StopSignals::watch() {
  std::unique_ptr<StopSignals> watch(new StopSignals());
  // Blocked before the handlers come, so that no handler ever runs outside a wait.
  watch->blocked_.emplace(kStopSignals);
  for (size_t i = 0; i < kStopSignals.size(); ++i) {
    watch->flags_[i] = signal_flags::make_flag(false);
    watch->registrations_[i] = TRY(signal_flags::take_over(kStopSignals[i], watch->flags_[i]));
  }
  return watch;
}

StopSignals::~StopSignals() {
  int unreported = 0;
  for (size_t i = 0; i < kStopSignals.size() && !reported_ && unreported == 0; ++i)
    if (flags_[i] && flags_[i]->load()) unreported = kStopSignals[i];
  for (signal_flags::Registration& r : registrations_) r.reset();
  // Still blocked here: raised, it waits for the mask to come back, under the disposition found.
  if (unreported != 0) ::raise(unreported);
  blocked_.reset();
}

int StopSignals::arrived() {
  const int sig = pending();
  if (sig != 0) reported_ = true;
  return sig;
}

int StopSignals::pending() const {
  blocked_->let_pending_through();
  for (size_t i = 0; i < kStopSignals.size(); ++i) {
    if (flags_[i]->load()) return kStopSignals[i];
  }
  return 0;
}

std::string_view rest_of_cut(std::string_view written, std::string_view rest) {
  const auto byte = [](char c) { return static_cast<unsigned char>(c); };
  if (const size_t esc = written.rfind('\x1b'); esc != std::string_view::npos) {
    const std::string_view head = written.substr(esc);
    const size_t total = head.size() + rest.size();
    const auto at = [&](size_t i) {
      return byte(i < head.size() ? head[i] : rest[i - head.size()]);
    };
    // The sequence's length: ESC and one byte, or a CSI up to its final byte. One that never
    // ends runs to the end of the text.
    size_t length = total;
    if (total >= 2 && at(1) != '[') {
      length = 2;
    } else {
      for (size_t i = 2; i < total; ++i) {
        const unsigned char b = at(i);
        if (b >= 0x40 && b <= 0x7E) {
          length = i + 1;
          break;
        }
        if (b < 0x20 || b > 0x3F) {  // not a sequence byte: it ended before this one
          length = i;
          break;
        }
      }
    }
    if (length > head.size()) return rest.substr(0, length - head.size());
  }
  // A character cut after its first byte.
  const auto continuation = [&](char c) { return (byte(c) & 0xC0) == 0x80; };
  size_t after = 0;  // continuation bytes after the last first byte
  while (after < 3 && after < written.size() && continuation(written[written.size() - 1 - after]))
    ++after;
  if (after == written.size()) return {};
  const size_t have = after + 1;
  const size_t length = utf8_length(byte(written[written.size() - have]));
  if (length <= have) return {};
  size_t need = 0;
  while (need < length - have && need < rest.size() && continuation(rest[need])) ++need;
  return rest.substr(0, need);
}

namespace detail {

dev_t decode_device(unsigned encoded) {
  return makedev((encoded & 0xfff00) >> 8, (encoded & 0xff) | ((encoded >> 12) & 0xfff00));
}

}  // namespace detail

namespace {

// `own` when it is the terminal device `rdev`.
Fd if_same_terminal(Fd own, dev_t rdev) {
  struct stat opened {};
  if (::fstat(own.get(), &opened) != 0 || !S_ISCHR(opened.st_mode)) return {};
  if (opened.st_rdev == rdev) return own;
  // /dev/tty stands for the controlling terminal and reports a number of its own; the terminal
  // behind it tells its number itself.
  unsigned device = 0;
  if (::ioctl(own.get(), TIOCGDEV, &device) != 0 || detail::decode_device(device) != rdev)
    return {};
  return own;
}

// A non-blocking open file description of the terminal on `fd`, or none when `fd` is not a
// terminal or cannot be opened again (another user's terminal that is not the controlling one,
// no /proc, an exclusive one).
Fd open_again(int fd) {
  struct stat found {};
  if (::isatty(fd) != 1 || ::fstat(fd, &found) != 0 || !S_ISCHR(found.st_mode)) return {};
  // A pseudo-terminal's master (it alone knows its number) opened again is a new terminal.
  unsigned number = 0;
  if (::ioctl(fd, TIOCGPTN, &number) == 0) return {};
  constexpr int kFlags = O_WRONLY | O_NOCTTY | O_NONBLOCK;
  // Through /proc first: standard output need not be the controlling terminal.
  if (Result<Fd> own = Fd::open("/proc/self/fd/" + std::to_string(fd), kFlags); own) {
    if (Fd same = if_same_terminal(std::move(*own), found.st_rdev)) return same;
  }
  // The controlling terminal is opened through /dev/tty without a look at its owner, so this
  // reaches one that belongs to another user (after su in one's own terminal window).
  if (::tcgetsid(fd) != ::getsid(0)) return {};
  Result<Fd> own = Fd::open("/dev/tty", kFlags);
  if (!own) return {};
  return if_same_terminal(std::move(*own), found.st_rdev);
}

}  // namespace

Output::Output(Fd own, int fd, StopSignals* stops) : own_(std::move(own)), fd_(fd), stops_(stops) {
  const int flags = ::fcntl(fd_, F_GETFL);
  nonblocking_ = flags >= 0 && (flags & O_NONBLOCK) != 0;
  // Without a timer the writes fall back to a byte at a time, which is slow but still never
  // sleeps where a stop signal cannot end it.
  if (!nonblocking_ && stops_ != nullptr) {
    if (Result<std::unique_ptr<InterruptTimer>> timer = InterruptTimer::create(); timer)
      timer_ = std::move(*timer);
  }
}

Output::Output(int fd, StopSignals* stops) : Output(Fd(), fd, stops) {}

Output Output::standard(StopSignals* stops) {
  Fd own = open_again(STDOUT_FILENO);
  const int fd = own ? own.get() : STDOUT_FILENO;
  return Output(std::move(own), fd, stops);
}

Output::Step Output::step() const {
  if (nonblocking_ || stops_ == nullptr) return Step::Whole;
  return timer_ ? Step::Bounded : Step::OneByte;
}

Result<size_t> Output::put(std::string_view bytes, Purpose purpose, const Patience& patience) {
  const Step step = this->step();
  if (step == Step::Bounded) return put_bounded(bytes, purpose, patience);
  size_t done = 0;
  bool room = step != Step::OneByte;
  bool waited = false;
  while (done < bytes.size()) {
    if (waited || !room) {
      const std::optional<std::chrono::nanoseconds> left = patience();
      if (!left) break;
      if (!room) {
        pollfd p{fd_, POLLOUT, 0};
        room =
            TRY(wait_events({&p, 1}, *left, stops_ != nullptr ? stops_->wait_mask() : nullptr)) > 0;
        waited = true;
        continue;
      }
    }
    waited = false;
    const std::string_view next =
        step == Step::OneByte ? bytes.substr(done, 1) : bytes.substr(done);
    const ssize_t n = ::write(fd_, next.data(), next.size());
    if (n > 0) {
      done += static_cast<size_t>(n);
      room = step != Step::OneByte;
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return fail(Error::last_os());
    room = false;
  }
  return done;
}

Result<size_t> Output::put_bounded(std::string_view bytes, Purpose purpose,
                                   const Patience& patience) {
  const bool restoring = purpose == Purpose::Restore;
  size_t done = 0;
  bool cut_short = false;
  bool refused = false;
  while (done < bytes.size()) {
    const std::optional<std::chrono::nanoseconds> left = patience();
    if (!left) break;
    const std::chrono::nanoseconds slice =
        *left < std::chrono::nanoseconds::zero()
            ? std::chrono::nanoseconds(kBlockedWriteSlice)
            : std::min<std::chrono::nanoseconds>(*left, kBlockedWriteSlice);
    // A terminal past its limit still takes a short write into a small buffer it keeps aside, but
    // no longer reports room. A frame that it cut short waits for it to report room, as it does
    // on a descriptor of its own, so that retries of the frame's last bytes cannot take that
    // buffer from the restore; the restore writes on without. Neither loops on a description
    // that someone made non-blocking. The wait looks up every slice as the write does: a stop
    // signal whose handler ran on another thread ends no wait, and only the flags tell of it.
    if (cut_short && (!restoring || refused)) {
      pollfd p{fd_, POLLOUT, 0};
      const int ready = TRY(wait_events({&p, 1}, slice, stops_->wait_mask()));
      cut_short = !restoring && ready == 0;
      continue;
    }
    // The stop signals are let through for the write: one that comes while it sleeps ends it at
    // once, and the timer ends it in any case, so that one that came just before it is seen too.
    const ssize_t n = timer_->write(fd_, bytes.substr(done), *stops_->wait_mask(), slice);
    if (n < 0 && errno != EINTR && errno != EAGAIN) return fail(Error::last_os());
    refused = n < 0 && errno == EAGAIN;
    if (n > 0) done += static_cast<size_t>(n);
    cut_short = true;
  }
  return done;
}

Result<void> Output::write(std::string_view bytes) {
  const size_t taken =
      TRY(put(bytes, Purpose::Frame, [this]() -> std::optional<std::chrono::nanoseconds> {
        if (stops_ != nullptr && stops_->arrived() != 0) return std::nullopt;
        return std::chrono::nanoseconds(-1);
      }));
  if (taken == bytes.size()) return {};
  cut_ = std::string(rest_of_cut(bytes.substr(0, taken), bytes.substr(taken)));
  return fail(signal_flags::stopped_by(stops_->arrived()));
}

void Output::restore(std::string_view bytes) {
  using Clock = std::chrono::steady_clock;
  std::string all = std::exchange(cut_, {});
  all += bytes;
  // Set once a stop signal is pending: from then on the terminal gets kRestoreWait in all.
  std::optional<Clock::time_point> stopped;
  const auto patience_until = [&](std::chrono::nanoseconds share) {
    return [&, share]() -> std::optional<std::chrono::nanoseconds> {
      if (!stopped && stops_ != nullptr && stops_->pending() != 0) stopped = Clock::now();
      if (!stopped) return std::chrono::nanoseconds(-1);
      const std::chrono::nanoseconds left = *stopped + share - Clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return std::nullopt;
      return left;
    };
  };
  if (step() != Step::Bounded) {
    (void)put(all, Purpose::Restore, patience_until(kRestoreWait));
    return;
  }
  // A blocking write sleeping in the kernel retries whenever the terminal stirs, and so may take
  // the small buffer a full terminal keeps aside for a short write. So once a stop signal is
  // pending and the terminal has not taken the restore in half the time, what it has not yet passed
  // to its reader is dropped (frames of the screen that the restore leaves, maybe another
  // program's output too; what the reader's side already holds stays) and the restore follows from
  // its start: its first escape ends any sequence the reader was in the middle of.
  const Result<size_t> taken = put(all, Purpose::Restore, patience_until(kRestoreWait / 2));
  if (!taken || *taken == all.size() || !stopped) return;
  (void)::tcflush(fd_, TCOFLUSH);
  // The terminal has room now. Its first write gets a slice whatever time is left, so that a
  // program held up past the deadline (descheduled, stopped a moment) or a timer that fires before
  // the write copied anything does not leave the terminal without the restore it just made room
  // for; the wait stays bounded by that slice.
  const Patience until_end = patience_until(kRestoreWait);
  bool first = true;
  (void)put(bytes, Purpose::Restore, [&]() -> std::optional<std::chrono::nanoseconds> {
    const std::optional<std::chrono::nanoseconds> left = until_end();
    if (!std::exchange(first, false)) return left;
    return std::max<std::chrono::nanoseconds>(left.value_or(std::chrono::nanoseconds::zero()),
                                              kBlockedWriteSlice);
  });
}

namespace {

// Waits for input on standard input (1), a resize (2) or the time-out (0). Other signals (a
// resize's among them) may end a wait early; it then goes on until the time-out.
Result<int> wait_input(int resize_fd, std::optional<std::chrono::milliseconds> timeout,
                       StopSignals* stops) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {resize_fd, POLLIN, 0}};
    const std::chrono::nanoseconds left =
        timeout ? std::max<std::chrono::nanoseconds>(deadline - Clock::now(), {})
                : std::chrono::nanoseconds(-1);
    const Result<int> n = wait_events({fds, resize_fd >= 0 ? 2u : 1u}, left,
                                      stops != nullptr ? stops->wait_mask() : nullptr);
    if (!n) return fail_os("read terminal input", n.error().os_error());
    if (stops != nullptr) {
      if (const int sig = stops->arrived(); sig != 0) return fail(signal_flags::stopped_by(sig));
    }
    if (*n > 0) {
      if (resize_fd >= 0 && (fds[1].revents & POLLIN) != 0) return 2;
      return 1;
    }
    if (timeout && Clock::now() >= deadline) return 0;
  }
}

Result<bool> read_byte(std::string& into) {
  char b = 0;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, &b, 1);
    if (n == 1) {
      into.push_back(b);
      return true;
    }
    if (n == 0) return fail(Error("end of terminal input").context("read terminal input"));
    if (errno == EINTR) continue;
    return fail_os("read terminal input");
  }
}

}  // namespace

Result<std::optional<Event>> read_event(int resize_fd,
                                        std::optional<std::chrono::milliseconds> timeout,
                                        StopSignals* stops) {
  const int ready = TRY(wait_input(resize_fd, timeout, stops));
  if (ready == 0) return std::nullopt;
  if (ready == 2) {
    char buf[64];
    while (::read(resize_fd, buf, sizeof buf) > 0) {
    }
    return Event{EventType::Resize, {}};
  }
  std::string bytes;
  TRY(read_byte(bytes));
  for (;;) {
    const Decoded d = decode(bytes);
    if (d.event) return *d.event;
    // The rest of a sequence follows at once; a lone ESC is the Esc key.
    const int more = TRY(wait_input(-1, kEscapeWait, stops));
    if (more == 0) {
      if (bytes == "\x1b") return lone_escape();
      return Event{EventType::Key, Key{}};
    }
    TRY(read_byte(bytes));
  }
}

}  // namespace kestrune::terminal
