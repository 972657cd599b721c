#include "cli/entry.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "base/fd.hpp"
#include "base/signal_flags.hpp"
#include "cli/command_line.hpp"
#include "cli/dispatch.hpp"
#include "config/paths.hpp"

namespace kestrune::cli {

namespace {

// Discovers the per-user locations (creating nothing) and hands the command to the dispatcher.
Result<void> run_command(const Cli& cli) { return dispatch(cli, paths::AppPaths::discover()); }

}  // namespace

int entry(int argc, char** argv) {
  // A write to a closed pipe or socket must come back as an error value, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  // A launcher may hand SIGCHLD down ignored, and then the kernel reaps our children before we
  // can wait for them: every role waits for the children it starts.
  std::signal(SIGCHLD, SIG_DFL);

  std::vector<std::string> args(argv, argv + argc);
  ParseOutcome outcome = parse(args, Environment::from_process());
  if (!outcome.cli) {
    // Help on a closed standard output, or any other failed write, leaves the status as it is.
    (void)write_all(outcome.to_stdout ? STDOUT_FILENO : STDERR_FILENO, outcome.text);
    return outcome.status;
  }

  Result<void> result = run_command(*outcome.cli);
  std::fflush(stdout);
  if (!result) {
    // A menu that a stop signal interrupted has put the terminal back; the program ends by that
    // signal, as it would have without the menu.
    if (const int sig = signal_flags::stop_signal(result.error()); sig != 0)
      signal_flags::die_by(sig);
    (void)write_all(STDERR_FILENO, "kestrune: " + result.error().render() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace kestrune::cli
