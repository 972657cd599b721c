#pragma once

namespace kestrune::cli {

// Parses the command line, runs the chosen command, and returns the process exit status.
int entry(int argc, char** argv);

}  // namespace kestrune::cli
