// The command-line parser over any argument vector: the input's NUL bytes separate arguments, and
// the first byte's low bits choose terminals and colour variables. The parser either gives a
// command line to run or a text to print with status 0 or 2.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/command_line.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune::cli;
  if (size == 0) return 0;
  Environment env;
  env.stdout_terminal = data[0] & 1;
  env.stderr_terminal = data[0] & 2;
  if (data[0] & 4) env.vars["NO_COLOR"] = "1";
  if (data[0] & 8) env.vars["CLICOLOR_FORCE"] = "1";
  if (data[0] & 16) env.vars["TERM"] = "xterm";
  std::vector<std::string> args{"kestrune"};
  std::string current;
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 1) args.push_back(std::move(current));
  const ParseOutcome outcome = parse(args, env);
  if (outcome.cli ? (outcome.status != 0 || !outcome.text.empty())
                  : (outcome.status != 0 && outcome.status != 2))
    __builtin_trap();
  return 0;
}
