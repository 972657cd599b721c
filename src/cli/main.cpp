// The program entry. Everything but the call into the dispatcher lives in the library.
#include "cli/entry.hpp"

int main(int argc, char** argv) { return kestrune::cli::entry(argc, argv); }
