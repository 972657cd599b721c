#pragma once
// The whole command line of kestrune as data: the root with --config, the top-level commands,
// the config subcommands and the setup subcommands.
#include "cli/parser.hpp"

namespace kestrune::cli {

// Built afresh for every run; the parser reads it and it is thrown away afterwards.
parser::CommandSpec command_line_definition();

}  // namespace kestrune::cli
