#pragma once
// A program run on a pseudo-terminal of its own: keys written to the master, its output read
// from it with a bounded wait, resizes through TIOCSWINSZ (which sends the SIGWINCH).
#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::testing {

// How much of the terminal's room a fill takes.
enum class Fill {
  // All of it: long writes, then single bytes.
  Everything,
  // What long writes take. The terminal keeps small buffers aside that only a short write may
  // take once a long one finds no room, and it no longer reports room then: after a short first
  // write, as a menu's is, one is left for a short restore.
  LongWritesOnly,
};

// Fills the output of the terminal whose program side `fd` is (non-blocking) as a reader that
// stopped leaves it: writes go to it until it takes nothing more, and still nothing a moment
// later. True when it is full.
bool fill_terminal_output(int fd, Fill fill = Fill::Everything);

// A user other than the test's own that a program may run as.
struct OtherUser {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The user nobody, when this process can start a program as that user (as root can, where user
// ids may change); nothing otherwise, with the reason in `why_not`.
std::optional<OtherUser> nobody(std::string& why_not);

// How the program starts on its terminal.
struct PtyStart {
  // The user it runs as, with that user's group and no others; nothing for the test's own. The
  // test opens the program before it changes user, so the program's path need not be open to that
  // user, only the file itself executable by it; it must be a binary, not a script. No user but the
  // test's can open the terminal again by its name then (mode 0600), whatever mode the system
  // gives new terminals.
  std::optional<OtherUser> user;
  // Whether the terminal becomes its controlling terminal, as a login's does. Without, it runs in
  // a session of its own that has none.
  bool controlling = true;
};

class PtyProcess {
 public:
  // Starts `argv` with `envp` on a new terminal of `columns` by `rows`, which belongs to the
  // test's user.
  PtyProcess(const std::vector<std::string>& argv, const std::vector<std::string>& envp,
             unsigned short columns, unsigned short rows, const PtyStart& start = {});
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  void write(std::string_view keys);
  // Reads until the output so far holds `marker` (searched after `from`), or `wait` passes.
  // True when it was found.
  bool read_until(std::string_view marker,
                  std::chrono::milliseconds wait = std::chrono::seconds(20), size_t from = 0);
  // Everything read so far.
  const std::string& output() const { return output_; }
  void resize(unsigned short columns, unsigned short rows);
  // The terminal's current attributes, read through the master.
  std::optional<termios> attributes() const;
  // Its attributes before the program started.
  const termios& initial_attributes() const { return initial_; }
  // Waits (bounded) for the exit and reads what is left; the exit code, or 128 + signal, or -1.
  int wait(std::chrono::milliseconds bound = std::chrono::seconds(30));
  // The same without reading: what the program writes from now on stays in the terminal, as in
  // one whose reader stopped.
  int wait_unread(std::chrono::milliseconds bound = std::chrono::seconds(20));
  // Fills the terminal's output with writes of the test's own (see fill_terminal_output).
  bool fill_output() { return fill_terminal_output(slave()); }
  // Waits until the program has read all but `left` bytes of the keys written to it and is
  // asleep after that; true when it is.
  bool wait_asleep_with_keys_left(size_t left,
                                  std::chrono::milliseconds bound = std::chrono::seconds(20));
  // Waits until the program is asleep while some of the keys written to it are still unread, as
  // it is once the terminal takes no more of its output; true when it is.
  bool wait_asleep_with_keys_unread(std::chrono::milliseconds bound = std::chrono::seconds(20));
  // Waits until the program is stopped (by SIGSTOP); true when it is.
  bool wait_stopped(std::chrono::milliseconds bound = std::chrono::seconds(20));
  // Reads everything the terminal holds now.
  void read_held();
  // After wait() or wait_unread(): the signal that ended the program, 0 when it exited.
  int end_signal() const;

 private:
  void read_available(int timeout_ms);
  int reap(std::chrono::milliseconds bound, bool read);
  // The program's side of the terminal, opened by the test (non-blocking).
  int slave();
  // The program's state as /proc shows it ('R', 'S', 'T', ...), 0 when it cannot be read.
  char state() const;
  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  int raw_status_ = 0;
  termios initial_{};
  std::string output_;
};

// True when raw mode is off: echo and canonical input are on again.
bool cooked(const termios& t);

// True when both hold the same modes and control characters.
bool same_modes(const termios& a, const termios& b);

}  // namespace kestrune::testing
