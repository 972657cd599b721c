#pragma once
// The typed command line of kestrune: what the parser hands to the dispatcher, and `parse`, which
// turns the process arguments into it (or into the help, version or usage error to print).
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "setup/command.hpp"
#include "setup/install/progress.hpp"

namespace kestrune::cli {

// How installations report progress; the setup module owns its meaning.
using setup::model::ProgressFormat;

struct SayArgs {
  std::optional<std::string> text;
  std::optional<std::string> voice;
  std::optional<float> speed;
  std::optional<std::filesystem::path> out;
  bool no_play = false;
  bool operator==(const SayArgs&) const = default;
};

struct BenchmarkArgs {
  std::string text;
  std::filesystem::path out_dir;
  std::uint32_t warmup = 1;
  std::uint32_t iterations = 5;
  std::optional<std::string> voice;
  bool operator==(const BenchmarkArgs&) const = default;
};

struct ConfigCommand {
  struct Schema {
    bool json = false;
    bool operator==(const Schema&) const = default;
  };
  struct Get {
    std::optional<std::string> key;
    bool json = false;
    bool operator==(const Get&) const = default;
  };
  struct Set {
    std::string key;
    std::string value;
    bool operator==(const Set&) const = default;
  };
  struct Unset {
    std::string key;
    bool operator==(const Unset&) const = default;
  };
  std::variant<Schema, Get, Set, Unset> value;
  bool operator==(const ConfigCommand&) const = default;
};

// The setup subcommands; the setup module owns them.
using setup::SetupCommand;

struct TopCommand {
  struct AudioDevices {
    bool json = false;
    bool detailed = false;
    bool operator==(const AudioDevices&) const = default;
  };
  // The hidden worker roles: each carries its one machine-made argument.
  struct RequestWorker {
    std::string spec;
    bool operator==(const RequestWorker&) const = default;
  };
  struct VoicePlayback {
    std::filesystem::path output;
    bool operator==(const VoicePlayback&) const = default;
  };
  struct VoicePreview {
    std::string request;
    bool operator==(const VoicePreview&) const = default;
  };
  struct AudioCppProbe {
    std::string spec;
    bool operator==(const AudioCppProbe&) const = default;
  };
  struct AudioCppWorker {
    std::string spec;
    bool operator==(const AudioCppWorker&) const = default;
  };
  struct InventoryProbe {
    std::string candidate;
    bool operator==(const InventoryProbe&) const = default;
  };
  struct NpuPrecompile {
    std::string request;
    bool operator==(const NpuPrecompile&) const = default;
  };
  struct Daemon {
    bool operator==(const Daemon&) const = default;
  };
  struct Status {
    bool json = false;
    bool operator==(const Status&) const = default;
  };
  using Say = SayArgs;
  using Benchmark = BenchmarkArgs;
  struct Stop {
    bool operator==(const Stop&) const = default;
  };
  struct Cancel {
    std::optional<std::string> request_id;
    bool operator==(const Cancel&) const = default;
  };
  struct Voices {
    bool json = false;
    bool operator==(const Voices&) const = default;
  };
  struct Config {
    ConfigCommand command;
    bool operator==(const Config&) const = default;
  };
  struct Setup {
    std::optional<SetupCommand> command;  // absent for `setup` alone
    bool operator==(const Setup&) const = default;
  };

  // In the order of the command-line definition.
  std::variant<AudioDevices, RequestWorker, VoicePlayback, VoicePreview, AudioCppProbe,
               AudioCppWorker, InventoryProbe, NpuPrecompile, Daemon, Status, Say, Benchmark, Stop,
               Cancel, Voices, Config, Setup>
      value;
  bool operator==(const TopCommand&) const = default;

  // The command's name as typed on the command line ("say", "__request-worker").
  std::string name() const;
};

struct Cli {
  std::optional<std::filesystem::path> config;  // --config, exactly as written
  TopCommand command;
  bool operator==(const Cli&) const = default;
};

// What the parser needs to know about the process to decide on colour.
struct Environment {
  bool stdout_terminal = false;
  bool stderr_terminal = false;
  std::map<std::string, std::string> vars;  // only NO_COLOR, CLICOLOR, CLICOLOR_FORCE, TERM matter

  static Environment from_process();
};

// Whether help or error text for a stream goes out with colours and attributes: never with a
// non-empty NO_COLOR; otherwise always with CLICOLOR_FORCE other than "0", even into a file or a
// pipe; otherwise only when the stream is a terminal, and there never with CLICOLOR "0", else
// when TERM is set and not "dumb" or CLICOLOR is set.
bool use_colour(bool terminal, const std::map<std::string, std::string>& vars);

// The result of parsing: the command line to run, or the text to print instead, where, and the
// exit status (0 for help and version, 2 for a usage error).
struct ParseOutcome {
  std::optional<Cli> cli;
  std::string text;
  bool to_stdout = false;
  int status = 0;
};

// Parses `args` (args[0] is the program path; its file name is shown in usage lines). Touches
// nothing of the process.
ParseOutcome parse(const std::vector<std::string>& args, const Environment& env);

}  // namespace kestrune::cli
