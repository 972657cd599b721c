// Writes to a terminal that stopped reading: a stop signal ends the wait for room, even one whose
// handler ran on another thread; the restore after one reaches a terminal that still takes a few
// bytes, and ends a moment later on one that takes none (standard output as it is drops what the
// terminal holds first, and then writes the restore however late that is); a write that was cut off
// is finished to the end of its escape sequence or character before anything else follows it; and
// the number of the terminal behind /dev/tty is read as the kernel encodes it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "base/signal_flags.hpp"
#include "base/terminal.hpp"
#include "support/pty.hpp"

namespace kestrune::terminal {
namespace {

using namespace std::chrono_literals;

struct CutCase {
  const char* name;
  std::string written;
  std::string rest;
  std::string finishing;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class RestOfCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(RestOfCut, IsWhatFinishesTheSequenceOrCharacterCutInTwo) {
  const CutCase& c = GetParam();
  EXPECT_EQ(rest_of_cut(c.written, c.rest), c.finishing);
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, RestOfCut,
    ::testing::Values(CutCase{"NothingWritten", "", "\x1b[2J", ""},
                      CutCase{"BetweenSequences", "\x1b[2J", "\x1b[1;1H", ""},
                      CutCase{"InText", "\x1b[0mab", "cd", ""},
                      CutCase{"AfterEsc", "ab\x1b", "[38;5;14mX", "[38;5;14m"},
                      CutCase{"AfterTheBracket", "\x1b[", "?1049hX", "?1049h"},
                      CutCase{"InTheParameters", "\x1b[38;5", ";14m\x1b[0m", ";14m"},
                      CutCase{"BeforeTheFinalByte", "\x1b[?25", "h\x1b[?1049l", "h"},
                      CutCase{"AfterEscOfATwoByteSequence", "\x1b", "7x", "7"},
                      CutCase{"ASequenceThatNeverEnds", "\x1b[3", "8", "8"},
                      CutCase{"AfterTheFirstByteOfAnArrow", "a\xe2", "\x86\x91z", "\x86\x91"},
                      CutCase{"InsideAnArrow", "a\xe2\x86", "\x91z", "\x91"},
                      CutCase{"AfterAWholeArrow", "a\xe2\x86\x91", "z", ""},
                      CutCase{"InsideAFourByteCharacter", "\xf0\x9f", "\x98\x80x", "\x98\x80"},
                      CutCase{"AfterASequenceInsideACharacter", "\x1b[0m\xc2", "\xb7 x", "\xb7"}),
    [](const auto& info) { return std::string(info.param.name); });

// A pseudo-terminal in raw mode whose reader, the master side, has stopped.
struct StalledTerminal {
  StalledTerminal() {
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) std::_Exit(20);
  }
  ~StalledTerminal() {
    ::close(master);
    ::close(slave);
  }

  void fill() const {
    const int fd = open_slave(O_WRONLY | O_NONBLOCK);
    const bool full = kestrune::testing::fill_terminal_output(fd);
    ::close(fd);
    if (!full) std::_Exit(22);
  }

  int open_slave(int flags) const {
    const int fd = ::open(ptsname(master), flags | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) std::_Exit(21);
    return fd;
  }

  // Everything the terminal holds now.
  std::string read_held() const {
    std::string out;
    pollfd p{master, POLLIN, 0};
    char buf[4096];
    while (::poll(&p, 1, 100) > 0) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  int master = -1;
  int slave = -1;
};

// How the output reaches the terminal: through a non-blocking descriptor of its own, or through
// a blocking one shared with others, as standard output is when it cannot be opened again; on
// that one, in writes a timer cuts short, or, where every signal such a timer could use is taken,
// a byte at a time.
struct Way {
  const char* name;
  bool own;
  bool signals_taken = false;
  // Whether a restore that the terminal does not take drops what the terminal holds and is written
  // after that: only blocking writes that a timer cuts short do, which alone may fill the small
  // buffer the terminal keeps aside for the restore.
  bool drops_held = false;
};

void PrintTo(const Way& w, std::ostream* os) { *os << w.name; }

int descriptor(const StalledTerminal& t, const Way& way) {
  if (way.signals_taken) {
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) ::signal(sig, SIG_IGN);
  }
  return way.own ? t.open_slave(O_WRONLY | O_NONBLOCK) : t.slave;
}

// The first line of a thread's file in /proc.
std::string task_file(pid_t pid, pid_t tid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/" + name);
  std::string line;
  std::getline(in, line);
  return line;
}

// The state of a thread of this process, or of `pid`, as /proc shows it.
char thread_state(pid_t tid, pid_t pid = ::getpid()) {
  const std::string line = task_file(pid, tid, "stat");
  const size_t name_end = line.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= line.size() ? 0 : line[name_end + 2];
}

// The call a thread of this process sleeps in, -1 when it runs or cannot be told.
long thread_call(pid_t tid) {
  const std::string line = task_file(::getpid(), tid, "syscall");
  return line.empty() || line[0] < '0' || line[0] > '9' ? -1
                                                        : std::strtol(line.c_str(), nullptr, 10);
}

class StalledOutput : public ::testing::TestWithParam<Way> {};

constexpr int kEnded = 0;
constexpr int kWentOn = 1;

// Each case runs in a child of its own, under an alarm that ends a write that never returns.
TEST_P(StalledOutput, AStopSignalEndsTheWaitForRoom) {
  EXPECT_EXIT(
      {
        ::alarm(20);
        StalledTerminal t;
        t.fill();
        std::unique_ptr<StopSignals> stops = *StopSignals::watch();
        Output out(descriptor(t, GetParam()), stops.get());
        const pid_t writer = ::gettid();
        const pthread_t writer_thread = ::pthread_self();
        // Sent once the writer sleeps on the terminal, to it alone: the signal is blocked on every
        // other thread anyway, and only the writer lets it through.
        std::thread sender([&] {
          while (thread_state(writer) != 'S') std::this_thread::sleep_for(1ms);
          ::pthread_kill(writer_thread, SIGTERM);
        });
        const Result<void> r = out.write(std::string(4096, 'x'));
        sender.join();
        std::_Exit(!r && signal_flags::stop_signal(r.error()) == SIGTERM ? kEnded : kWentOn);
      },
      ::testing::ExitedWithCode(kEnded), "");
}

// A stop signal has come and the terminal takes nothing at all: the restore ends a moment later.
// Where the output drops what the terminal holds (frames nobody read), the restore reaches it.
TEST_P(StalledOutput, ARestoreAfterAStopSignalEndsOnATerminalFullToTheLastByte) {
  EXPECT_EXIT(
      {
        ::alarm(20);
        StalledTerminal t;
        t.fill();
        std::unique_ptr<StopSignals> stops = *StopSignals::watch();
        Output out(descriptor(t, GetParam()), stops.get());
        ::raise(SIGTERM);
        const std::string restore = std::string(kShowCursor) + std::string(kLeaveAltScreen);
        out.restore(restore);
        const bool reached = t.read_held().ends_with(restore);
        std::_Exit(reached || !GetParam().drops_held ? kEnded : kWentOn);
      },
      ::testing::ExitedWithCode(kEnded), "");
}

TEST_P(StalledOutput, ARestoreAfterAStopSignalReachesATerminalThatReads) {
  EXPECT_EXIT(
      {
        ::alarm(20);
        StalledTerminal t;
        std::unique_ptr<StopSignals> stops = *StopSignals::watch();
        Output out(descriptor(t, GetParam()), stops.get());
        ::raise(SIGTERM);
        const std::string restore = std::string(kShowCursor) + std::string(kLeaveAltScreen);
        out.restore(restore);
        std::_Exit(t.read_held() == restore ? kEnded : kWentOn);
      },
      ::testing::ExitedWithCode(kEnded), "");
}

// The terminal as a menu's frames leave it once it stopped reading: the menu's short first write
// left a small buffer aside, long writes took all other room, and the terminal no longer reports
// room. A stop signal has come: the restore goes into that buffer, as it would go on a terminal
// that reads. A descriptor of the terminal's own has always written it there; standard output as
// it is now does too.
class StalledOutputWithoutRoomReported : public ::testing::TestWithParam<Way> {};

bool reports_room(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) != 0;
}

TEST_P(StalledOutputWithoutRoomReported, ARestoreAfterAStopSignalStillReachesIt) {
  EXPECT_EXIT(
      {
        ::alarm(20);
        StalledTerminal t;
        const int fd = t.open_slave(O_WRONLY | O_NONBLOCK);
        const std::string opening = std::string(kEnterAltScreen) + std::string(kHideCursor);
        if (::write(fd, opening.data(), opening.size()) != static_cast<ssize_t>(opening.size()))
          std::_Exit(23);
        if (!kestrune::testing::fill_terminal_output(fd, kestrune::testing::Fill::LongWritesOnly))
          std::_Exit(22);
        if (reports_room(fd)) std::_Exit(24);
        std::unique_ptr<StopSignals> stops = *StopSignals::watch();
        Output out(descriptor(t, GetParam()), stops.get());
        ::raise(SIGTERM);
        const std::string restore = std::string(kShowCursor) + std::string(kLeaveAltScreen);
        out.restore(restore);
        const std::string held = t.read_held();
        std::_Exit(held.ends_with(restore) ? kEnded : kWentOn);
      },
      ::testing::ExitedWithCode(kEnded), "");
}

// A stop signal whose handler ran while the writer was not asleep in its write (in the instant
// before the write began, or, as here, on another thread, which is the same to the writer) ends a
// write on a shared descriptor at its next look, which comes every slice: while the write sleeps
// in the kernel, its timer brings it; while it waits for the terminal to report room after the
// terminal cut it short, the wait's own limit does.
struct Moment {
  const char* name;
  long call;  // the call the writer sleeps in when the signal comes; -1 for the first sleep
};

void PrintTo(const Moment& m, std::ostream* os) { *os << m.name; }

class StalledSharedOutputSignalledElsewhere : public ::testing::TestWithParam<Moment> {};

TEST_P(StalledSharedOutputSignalledElsewhere, EndsTheWriteAtItsNextLook) {
  EXPECT_EXIT(
      {
        ::alarm(20);
        StalledTerminal t;
        t.fill();
        std::unique_ptr<StopSignals> stops = *StopSignals::watch();
        Output out(t.slave, stops.get());
        const pid_t writer = ::gettid();
        const long call = GetParam().call;
        // Threads start with the stop signals blocked, as the writer has them: this one lets
        // SIGTERM through and takes it itself.
        std::thread elsewhere([&] {
          while (thread_state(writer) != 'S' || (call >= 0 && thread_call(writer) != call))
            std::this_thread::sleep_for(1ms);
          sigset_t term;
          sigemptyset(&term);
          sigaddset(&term, SIGTERM);
          ::pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
          ::pthread_kill(::pthread_self(), SIGTERM);
        });
        const Result<void> r = out.write(std::string(4096, 'x'));
        elsewhere.join();
        std::_Exit(!r && signal_flags::stop_signal(r.error()) == SIGTERM ? kEnded : kWentOn);
      },
      ::testing::ExitedWithCode(kEnded), "");
}

INSTANTIATE_TEST_SUITE_P(Moments, StalledSharedOutputSignalledElsewhere,
                         ::testing::Values(Moment{"AsItFirstSleeps", -1},
                                           Moment{"WhileItWaitsForRoom", SYS_ppoll}),
                         [](const auto& info) { return std::string(info.param.name); });

// Standard output as it is, on a terminal full to the last byte, with the program held up (here
// stopped) while its restore sleeps, until long after the restore's time has passed: what the
// terminal holds is dropped, and the restore still gets a write of its own.
TEST(StalledSharedOutput, ARestoreHeldUpPastItsTimeStillReachesTheTerminal) {
  EXPECT_EXIT(
      {
        ::alarm(20);
        StalledTerminal t;
        t.fill();
        const pid_t self = ::getpid();
        const pid_t writer = ::gettid();
        int restoring[2];
        if (::pipe(restoring) != 0) std::_Exit(23);
        const pid_t holder = ::fork();
        if (holder == 0) {
          // Told that the restore begins, it stops the writer at its first sleep, which is in the
          // restore's write, and lets it go on after three times the restore's time.
          char b = 0;
          if (::read(restoring[0], &b, 1) != 1) std::_Exit(1);
          const auto bound = std::chrono::steady_clock::now() + 20s;
          while (thread_state(writer, self) != 'S' && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(1ms);
          ::kill(self, SIGSTOP);
          while (thread_state(writer, self) != 'T' && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(1ms);
          std::this_thread::sleep_for(3 * kRestoreWait);
          ::kill(self, SIGCONT);
          std::_Exit(0);
        }
        if (holder < 0) std::_Exit(24);
        std::unique_ptr<StopSignals> stops = *StopSignals::watch();
        Output out(t.slave, stops.get());
        ::raise(SIGTERM);
        const std::string restore = std::string(kShowCursor) + std::string(kLeaveAltScreen);
        if (::write(restoring[1], "r", 1) != 1) std::_Exit(25);
        out.restore(restore);
        int status = 0;
        ::waitpid(holder, &status, 0);
        std::_Exit(t.read_held().ends_with(restore) ? kEnded : kWentOn);
      },
      ::testing::ExitedWithCode(kEnded), "");
}

struct DeviceCase {
  const char* name;
  unsigned encoded;  // (minor & 0xff) | (major << 8) | ((minor & ~0xff) << 12)
  unsigned major;
  unsigned minor;
};

void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }

class TerminalDeviceNumber : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(TerminalDeviceNumber, DecodedIsTheNumberFstatGives) {
  const DeviceCase& c = GetParam();
  const dev_t d = detail::decode_device(c.encoded);
  EXPECT_EQ(major(d), c.major);
  EXPECT_EQ(minor(d), c.minor);
}

INSTANTIATE_TEST_SUITE_P(Numbers, TerminalDeviceNumber,
                         ::testing::Values(DeviceCase{"ControllingTerminal", 0x500, 5, 0},
                                           DeviceCase{"PseudoTerminal", 0x8803, 136, 3},
                                           DeviceCase{"MinorPastOneByte", 0x10882c, 136, 300},
                                           DeviceCase{"LargestNumbers", 0xffffffff, 4095, 1048575}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Ways, StalledOutput,
    ::testing::Values(
        Way{.name = "OwnDescriptor", .own = true},
        Way{.name = "SharedDescriptor", .own = false, .drops_held = true},
        Way{.name = "SharedDescriptorWithoutATimer", .own = false, .signals_taken = true}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Ways, StalledOutputWithoutRoomReported,
                         ::testing::Values(Way{.name = "OwnDescriptor", .own = true},
                                           Way{.name = "SharedDescriptor", .own = false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune::terminal
