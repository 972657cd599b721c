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

class PtyProcess {
 public:
  // Starts `argv` with `envp` on a new terminal of `columns` by `rows`.
  PtyProcess(const std::vector<std::string>& argv, const std::vector<std::string>& envp,
             unsigned short columns, unsigned short rows);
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
  // After wait(): the signal that ended the program, 0 when it exited.
  int end_signal() const;

 private:
  void read_available(int timeout_ms);
  int master_ = -1;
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
