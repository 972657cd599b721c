#include "cli/entry.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>

namespace kestrune::cli {

int entry(int argc, char** argv) {
  // A write to a closed pipe or socket must come back as an error value, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::fputs("kestrune " KESTRUNE_VERSION "\n", stdout);
    return 0;
  }
  std::fputs("kestrune: this command is not available yet\n", stderr);
  return 1;
}

}  // namespace kestrune::cli
