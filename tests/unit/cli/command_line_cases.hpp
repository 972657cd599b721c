/*
 * Holds the parser's expected behaviour as data, so the unit test and the end-to-end test share
 * one set of cases. Three builders fix the status and stream for each kind of outcome: accepted
 * lines carry a typed `Cli` record, shown help and version text goes to stdout with status 0, and
 * rejected lines go to stderr with status 2. The record helpers wrap a command value in its
 * `TopCommand`, adding a `SetupCommand` or `ConfigCommand` layer and an optional `--config` path
 * as needed. Cases whose expected text stops early leave the rest of the output unchecked.
 */
#pragma once
// The table of command lines that the parser is held to: for each, the exit status, the stream,
// the exact first lines of what is printed, and for an accepted line the typed record. The unit
// test checks it against `parse`, the end-to-end test against the built binary.
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/command_line.hpp"

// The records below name only the fields that differ from their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kestrune::cli::cases {

// The stream that a case's text must appear on.
enum class Out { Stdout, Stderr };

// One row of the table: the command line, how the program must end, and what it must print or
// produce.
struct Case {
  // Used as the gtest case name and by `operator<<`, so it must be unique and contain only
  // characters allowed in test names.
  std::string name;
  std::vector<std::string> args;  // after the program name
  // 2 is used even when the output is a help screen, as for no arguments or a bare `config`.
  int status = 0;                 // 0 (accepted, help, version) or 2 (usage error)
  Out stream = Out::Stdout;
  // Empty for accepted lines, which print nothing to check. Otherwise it may stop after the error
  // line, or run through the Usage line and the footer.
  std::string first_lines;    // for help, version and errors
  // Set only by `accepted`. An empty record means no parse result is expected.
  std::optional<Cli> record;  // for accepted lines
};

// Lets gtest and assertion messages show a case by its name instead of its fields.
inline std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

// An accepted line exits 0 on stdout with no text to match; only the parsed record is compared.
inline Case accepted(std::string name, std::vector<std::string> args, Cli record) {
  return Case{std::move(name), std::move(args), 0, Out::Stdout, "", std::move(record)};
}
// For help and version output: status 0 on stdout, with no record because nothing is run.
inline Case shows(std::string name, std::vector<std::string> args, std::string first_lines) {
  return Case{std::move(name), std::move(args), 0, Out::Stdout, std::move(first_lines), {}};
}
// Every usage error, and the help screens printed for a missing subcommand, exit 2 on stderr.
inline Case rejected(std::string name, std::vector<std::string> args, std::string first_lines) {
  return Case{std::move(name), std::move(args), 2, Out::Stderr, std::move(first_lines), {}};
}

// Wraps any value that `TopCommand` can be built from, leaving the config path unset, as when
// `--config` is never given.
template <typename T>
Cli top(T v) {
  return Cli{std::nullopt, TopCommand{std::move(v)}};
}
// Like `top`, but records the path given to `--config`. It is built with `std::filesystem::path`,
// so byte strings that are not UTF-8 pass through.
template <typename T>
Cli with_config(std::string config, T v) {
  return Cli{std::filesystem::path(config), TopCommand{std::move(v)}};
}
// Nests a setup subcommand value inside `TopCommand::Setup`. For example, `setup(S::Audio{...})`
// expects `setup audio` with no config path.
template <typename T>
Cli setup(T v) {
  return top(TopCommand::Setup{SetupCommand{std::move(v)}});
}
// Nests a config subcommand such as Get or Set inside `TopCommand::Config`. It is named
// `config_cmd` so it does not clash with the `--config` path helpers.
template <typename T>
Cli config_cmd(T v) {
  return top(TopCommand::Config{ConfigCommand{std::move(v)}});
}

// Shown on stdout for --help, -h and help, and on stderr with status 2 when no arguments are
// given. It ends at the `--config` line, so later options are unchecked. Hidden `__` commands are
// missing from the list but still have their own help.
inline const std::string kRootHelpHead =
    "Local-first text-to-speech daemon\n"
    "\n"
    "Usage: kestrune [OPTIONS] <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  audio-devices  List available output devices without loading a model\n"
    "  daemon\n"
    "  status\n"
    "  say\n"
    "  benchmark      Benchmark one loaded TTS engine, write WAVs, and print JSON\n"
    "  stop\n"
    "  cancel         Cancel the active speech request, or a specific queued/active request ID\n"
    "  voices\n"
    "  config\n"
    "  setup          Configure runtimes and models through a guided terminal or scriptable "
    "commands\n"
    "  help           Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "      --config <CONFIG>\n";

// Shared by `setup --help` and `setup help`, which must print the same screen. The short
// descriptions here are the one-line forms; `setup all --help` prints a longer form with a
// trailing period.
inline const std::string kSetupCommands =
    "Commands:\n"
    "  audio    Select or test the audio device without loading an inference model\n"
    "  check    Check the active model, runtime, audio, launcher, and optional service\n"
    "  cache    Inspect or explicitly prepare the compiled OpenVINO Intel NPU cache\n"
    "  all      Install the model and launcher in one scriptable command\n"
    "  model    Select a model interactively or manage catalog models with flags\n"
    "  runtime  Select a runtime and device, or print discovery data outside a terminal\n"
    "  systemd  Install, inspect, or remove the systemd user service\n"
    "  menu     Install, inspect, or remove the desktop setup launcher\n"
    "  help     Print this message or the help of the given subcommand(s)\n";

// Shared by cases that check which arguments must be UTF-8. Say text, `--voice` and command names
// are refused or altered, while `--config` and `--out` paths take it as given.
inline const std::string kInvalidUtf8 = "\xff\xfe";

// The aliases shorten record builders such as `T::Status{}` and `S::Model{...}`. Each record names
// only the fields the line sets.
inline std::vector<Case> command_line_cases() {
  using T = TopCommand;
  using S = SetupCommand;
  using C = ConfigCommand;
  // The footer that follows the Usage line. A case that ends with the Usage line has no newline of
  // its own, so this footer supplies the blank line and the closing newline.
  const std::string more = "\n\nFor more information, try '--help'.\n";
  // Rules the table holds: `--config` is accepted at any depth, and a deeper use wins, so a.toml
  // then b.toml after `status` yields b.toml. Using it twice at one level, or with an empty value,
  // is refused. A value that starts with "-" must be attached with "=": a detached "-x", "-1", "-"
  // or "--" counts as a missing value. "--" ends option parsing, after which "-" and "--voice"
  // become text, but a subcommand after a root "--" is refused with a tip. Flags refuse attached
  // values and repeats, and `--version` works only at the root.
  return {
      // Root, help and version.
      rejected("NoArguments", {}, kRootHelpHead),
      rejected("ConfigWithoutCommand", {"--config", "f.toml"},
               "error: 'kestrune' requires a subcommand but one was not provided\n"
               "  [subcommands: audio-devices, daemon, status, say, benchmark, stop, cancel, "
               "voices, config, setup, help]\n"
               "\n"
               "Usage: kestrune [OPTIONS] <COMMAND>" +
                   more),
      rejected("OnlyDoubleDash", {"--"},
               "error: 'kestrune' requires a subcommand but one was not provided\n"),
      rejected("ConfigBeforeConfigAlone", {"--config", "c", "config"},
               "Usage: kestrune config [OPTIONS] <COMMAND>\n\nCommands:\n"),
      shows("LongHelp", {"--help"}, kRootHelpHead),
      shows("ShortHelp", {"-h"}, kRootHelpHead),
      shows("HelpCommand", {"help"}, kRootHelpHead),
      shows("HelpOfSay", {"help", "say"},
            "Usage: kestrune say [OPTIONS] [TEXT]\n\nArguments:\n  [TEXT]\n"),
      shows("HelpAfterSay", {"say", "--help"}, "Usage: kestrune say [OPTIONS] [TEXT]\n"),
      shows("HelpOfConfigGet", {"help", "config", "get"},
            "Usage: kestrune config get [OPTIONS] [KEY]\n"),
      shows("HelpOfHiddenCommand", {"help", "__voice-playback"},
            "Usage: kestrune __voice-playback [OPTIONS] <OUTPUT>\n"),
      shows("ConfigHelpCommand", {"config", "help"},
            "Usage: kestrune config [OPTIONS] <COMMAND>\n"),
      rejected(
          "HelpOfUnknownCommand", {"help", "nope"},
          "error: unrecognized subcommand 'nope'\n\nUsage: kestrune [OPTIONS] <COMMAND>" + more),
      shows("LongVersion", {"--version"}, "kestrune 0.1.0\n"),
      shows("ShortVersion", {"-V"}, "kestrune 0.1.0\n"),
      rejected("VersionAfterCommand", {"say", "--version"},
               "error: unexpected argument '--version' found\n"),
      rejected("ShortVersionAfterCommand", {"status", "-V"},
               "error: unexpected argument '-V' found\n\nUsage: kestrune status [OPTIONS]" + more),
      rejected("HelpFlagWithValue", {"--help=yes"},
               "error: unexpected value 'yes' for '--help' found; no more were expected\n"),

      // --config at any depth.
      accepted("ConfigBeforeCommand", {"--config", "c.toml", "say", "hi"},
               with_config("c.toml", SayArgs{.text = "hi"})),
      accepted("ConfigAfterCommand", {"say", "hi", "--config", "c.toml"},
               with_config("c.toml", SayArgs{.text = "hi"})),
      accepted("ConfigAttached", {"say", "--config=c.toml", "hi"},
               with_config("c.toml", SayArgs{.text = "hi"})),
      accepted("LaterConfigCounts", {"--config", "a.toml", "status", "--config", "b.toml"},
               with_config("b.toml", T::Status{})),
      accepted("ConfigUnderSetupSubcommand", {"setup", "model", "--list", "--config", "m.toml"},
               with_config("m.toml", T::Setup{S{S::Model{.list = true}}})),
      accepted("ConfigBetweenConfigAndSubcommand", {"config", "--config", "x", "get"},
               with_config("x", T::Config{C{C::Get{}}})),
      accepted("ConfigPathNeedNotBeUtf8", {"--config", kInvalidUtf8, "stop"},
               with_config(kInvalidUtf8, T::Stop{})),
      rejected("ConfigEmpty", {"--config", "", "status"},
               "error: a value is required for '--config <CONFIG>' but none was supplied\n"
               "\nUsage: kestrune [OPTIONS] <COMMAND>" +
                   more),
      rejected("ConfigEmptyAttached", {"status", "--config="},
               "error: a value is required for '--config <CONFIG>' but none was supplied\n"
               "\nUsage: kestrune status [OPTIONS]" +
                   more),
      rejected("ConfigWithoutValue", {"status", "--config"},
               "error: a value is required for '--config <CONFIG>' but none was supplied\n"),
      rejected("ConfigTwiceAtOneLevel", {"--config", "a", "--config", "b", "stop"},
               "error: the argument '--config <CONFIG>' cannot be used multiple times\n"),

      // Commands that do not exist, surplus and unknown arguments.
      rejected(
          "UnknownCommand", {"speak"},
          "error: unrecognized subcommand 'speak'\n\nUsage: kestrune [OPTIONS] <COMMAND>" + more),
      rejected("UnknownConfigSubcommand", {"config", "list"},
               "error: unrecognized subcommand 'list'\n\nUsage: kestrune config [OPTIONS] "
               "<COMMAND>" +
                   more),
      rejected(
          "LoneDashAtRoot", {"-"},
          "error: unexpected argument '-' found\n\nUsage: kestrune [OPTIONS] <COMMAND>" + more),
      rejected("CommandAfterDoubleDash", {"--", "say"},
               "error: unexpected argument 'say' found\n"
               "\n"
               "  tip: subcommand 'say' exists; to use it, remove the '--' before it\n"
               "\n"
               "Usage: kestrune [OPTIONS] <COMMAND>" +
                   more),
      rejected("UnknownOption", {"say", "--loud"},
               "error: unexpected argument '--loud' found\n"
               "\n"
               "  tip: to pass '--loud' as a value, use '-- --loud'\n"
               "\n"
               "Usage: kestrune say [OPTIONS] [TEXT]" +
                   more),
      rejected(
          "UnknownOptionWithValue", {"status", "--format=json"},
          "error: unexpected argument '--format' found\n\nUsage: kestrune status [OPTIONS]" + more),
      rejected("UnknownShortOption", {"say", "-x"}, "error: unexpected argument '-x' found\n"),
      rejected(
          "SurplusArgument", {"say", "one", "two"},
          "error: unexpected argument 'two' found\n\nUsage: kestrune say [OPTIONS] [TEXT]" + more),
      rejected("ArgumentToCommandWithoutArguments", {"daemon", "now"},
               "error: unexpected argument 'now' found\n\nUsage: kestrune daemon [OPTIONS]" + more),
      rejected("LoneDashWhereNoValueIsTaken", {"status", "-"},
               "error: unexpected argument '-' found\n"),

      // Values.
      accepted("SayEverything",
               {"say", "hello", "--voice", "F3", "--speed", "0.5", "--out", "o.wav", "--no-play"},
               top(SayArgs{.text = "hello",
                           .voice = "F3",
                           .speed = 0.5f,
                           .out = std::filesystem::path("o.wav"),
                           .no_play = true})),
      accepted("SayNothing", {"say"}, top(SayArgs{})),
      accepted("SayEmptyText", {"say", ""}, top(SayArgs{.text = ""})),
      rejected("LoneDashIsTakenForAnOption", {"say", "-"},
               "error: unexpected argument '-' found\n"
               "\n"
               "  tip: to pass '-' as a value, use '-- -'\n"
               "\n"
               "Usage: kestrune say [OPTIONS] [TEXT]" +
                   more),
      accepted("LoneDashAfterDoubleDash", {"say", "--", "-"}, top(SayArgs{.text = "-"})),
      accepted("DoubleDashEndsOptions", {"say", "--", "--voice"}, top(SayArgs{.text = "--voice"})),
      accepted("DoubleDashThenDash", {"say", "--no-play", "--", "-x"},
               top(SayArgs{.text = "-x", .no_play = true})),
      accepted("AttachedValueMayStartWithDash", {"say", "--voice=-x", "--speed=-1"},
               top(SayArgs{.voice = "-x", .speed = -1.0f})),
      accepted("AttachedEmptyText", {"say", "--voice="}, top(SayArgs{.voice = ""})),
      rejected("LoneDashIsNotTheNextValue", {"say", "--out", "-"},
               "error: a value is required for '--out <OUT>' but none was supplied\n"
               "\nUsage: kestrune say [OPTIONS] [TEXT]" +
                   more),
      accepted("LoneDashAttached", {"say", "--out=-", "--voice=-"},
               top(SayArgs{.voice = "-", .out = std::filesystem::path("-")})),
      rejected("ValueStartingWithDashMustBeAttached", {"say", "--voice", "-x"},
               "error: a value is required for '--voice <VOICE>' but none was supplied\n"),
      rejected("NegativeNumberMustBeAttached", {"say", "--speed", "-1"},
               "error: a value is required for '--speed <SPEED>' but none was supplied\n"),
      rejected("DoubleDashIsNotAValue", {"say", "--voice", "--"},
               "error: a value is required for '--voice <VOICE>' but none was supplied\n"),
      rejected("OptionAfterDoubleDashIsText", {"say", "--", "a", "--voice"},
               "error: unexpected argument '--voice' found\n"),
      accepted("SpeedWithExponent", {"say", "--speed", "1e0"}, top(SayArgs{.speed = 1.0f})),
      accepted("SpeedInfinity", {"say", "--speed", "inf"},
               top(SayArgs{.speed = std::numeric_limits<float>::infinity()})),
      rejected("SpeedNotANumber", {"say", "--speed", "fast"},
               "error: invalid value 'fast' for '--speed <SPEED>': invalid float literal\n"
               "\nUsage: kestrune say [OPTIONS] [TEXT]" +
                   more),
      rejected("SpeedHex", {"say", "--speed", "0x1p3"},
               "error: invalid value '0x1p3' for '--speed <SPEED>': invalid float literal\n"),
      rejected("SpeedEmpty", {"say", "--speed="},
               "error: invalid value '' for '--speed <SPEED>': cannot parse float from empty "
               "string\n"),
      rejected("OutEmpty", {"say", "--out", ""},
               "error: a value is required for '--out <OUT>' but none was supplied\n"),
      rejected("FlagWithAttachedValue", {"status", "--json=true"},
               "error: unexpected value 'true' for '--json' found; no more were expected\n"
               "\nUsage: kestrune status [OPTIONS]" +
                   more),
      rejected("FlagTwice", {"status", "--json", "--json"},
               "error: the argument '--json' cannot be used multiple times\n"
               "\nUsage: kestrune status [OPTIONS]" +
                   more),
      rejected("OptionTwice", {"say", "--voice", "a", "--voice=b"},
               "error: the argument '--voice <VOICE>' cannot be used multiple times\n"),
      rejected("InvalidUtf8Text", {"say", kInvalidUtf8},
               "error: invalid UTF-8 was detected in one or more arguments\n"
               "\nUsage: kestrune say [OPTIONS] [TEXT]" +
                   more),
      rejected("InvalidUtf8Voice", {"say", "--voice", kInvalidUtf8},
               "error: invalid UTF-8 was detected in one or more arguments\n"),
      accepted("InvalidUtf8Path", {"say", "--out", kInvalidUtf8},
               top(SayArgs{.out = std::filesystem::path(kInvalidUtf8)})),
      rejected("InvalidUtf8Command", {kInvalidUtf8},
               "error: unrecognized subcommand '\xEF\xBF\xBD\xEF\xBF\xBD'\n"),

      // Benchmark.
      accepted("BenchmarkDefaults", {"benchmark", "t", "--out-dir", "d"},
               top(BenchmarkArgs{.text = "t", .out_dir = "d"})),
      accepted(
          "BenchmarkWarmupZero",
          {"benchmark", "t", "--out-dir", "d", "--warmup", "0", "--iterations", "4294967295",
           "--voice", "M1"},
          top(BenchmarkArgs{
              .text = "t", .out_dir = "d", .warmup = 0, .iterations = 4294967295u, .voice = "M1"})),
      rejected("BenchmarkIterationsZero", {"benchmark", "t", "--out-dir", "d", "--iterations", "0"},
               "error: invalid value '0' for '--iterations <ITERATIONS>': 0 is not in "
               "1..=4294967295\n"
               "\nUsage: kestrune benchmark [OPTIONS] --out-dir <OUT_DIR> <TEXT>" +
                   more),
      rejected("BenchmarkWarmupNotANumber", {"benchmark", "t", "--out-dir", "d", "--warmup", "x"},
               "error: invalid value 'x' for '--warmup <WARMUP>': invalid digit found in string\n"),
      rejected("BenchmarkWarmupTooLarge",
               {"benchmark", "t", "--out-dir", "d", "--warmup", "4294967296"},
               "error: invalid value '4294967296' for '--warmup <WARMUP>': 4294967296 is not in "
               "0..=4294967295\n"),
      rejected("BenchmarkNothing", {"benchmark"},
               "error: the following required arguments were not provided:\n"
               "  <TEXT>\n"
               "  --out-dir <OUT_DIR>\n"
               "\nUsage: kestrune benchmark [OPTIONS] --out-dir <OUT_DIR> <TEXT>" +
                   more),
      rejected("BenchmarkWithoutOutDir", {"benchmark", "t"},
               "error: the following required arguments were not provided:\n"
               "  --out-dir <OUT_DIR>\n"),

      // The other top-level commands.
      accepted("AudioDevices", {"audio-devices", "--detailed", "--json"},
               top(T::AudioDevices{.json = true, .detailed = true})),
      accepted("Daemon", {"daemon"}, top(T::Daemon{})),
      accepted("Status", {"status"}, top(T::Status{})),
      accepted("StatusJson", {"status", "--json"}, top(T::Status{.json = true})),
      accepted("Stop", {"stop"}, top(T::Stop{})),
      accepted("CancelWithoutId", {"cancel"}, top(T::Cancel{})),
      accepted("CancelWithId", {"cancel", " 42-7 "}, top(T::Cancel{.request_id = " 42-7 "})),
      accepted("VoicesJson", {"voices", "--json"}, top(T::Voices{.json = true})),

      // config.
      rejected("ConfigAlone", {"config"},
               "Usage: kestrune config [OPTIONS] <COMMAND>\n"
               "\n"
               "Commands:\n"
               "  schema\n"
               "  get\n"
               "  set\n"
               "  unset\n"
               "  help    Print this message or the help of the given subcommand(s)\n"),
      rejected("ConfigWithOnlyConfigOption", {"config", "--config", "x"},
               "error: 'kestrune config' requires a subcommand but one was not provided\n"
               "  [subcommands: schema, get, set, unset, help]\n"),
      accepted("ConfigSchemaJson", {"config", "schema", "--json"}, config_cmd(C::Schema{true})),
      accepted("ConfigGetWithoutKey", {"config", "get"}, config_cmd(C::Get{})),
      accepted("ConfigGetKeyJson", {"config", "get", "model.voice", "--json"},
               config_cmd(C::Get{"model.voice", true})),
      accepted("ConfigSet", {"config", "set", "model.voice", "F3"},
               config_cmd(C::Set{"model.voice", "F3"})),
      rejected("ConfigSetLoneDash", {"config", "set", "model.voice", "-"},
               "error: unexpected argument '-' found\n"
               "\n"
               "  tip: to pass '-' as a value, use '-- -'\n"),
      accepted("ConfigSetValueAfterDoubleDash", {"config", "set", "--", "daemon.x", "-5"},
               config_cmd(C::Set{"daemon.x", "-5"})),
      accepted("ConfigUnset", {"config", "unset", "audio.device"},
               config_cmd(C::Unset{"audio.device"})),
      rejected("ConfigSetWithoutValue", {"config", "set", "k"},
               "error: the following required arguments were not provided:\n  <VALUE>\n"
               "\nUsage: kestrune config set [OPTIONS] <KEY> <VALUE>" +
                   more),

      // Hidden worker roles.
      accepted("RequestWorker", {"__request-worker", "{\"config\":{}}"},
               top(T::RequestWorker{"{\"config\":{}}"})),
      accepted("VoicePlayback", {"__voice-playback", "/tmp/x.wav"},
               top(T::VoicePlayback{"/tmp/x.wav"})),
      accepted("VoicePreview", {"__voice-preview", "{}"}, top(T::VoicePreview{"{}"})),
      accepted("AudioCppProbe", {"__audiocpp-probe", "--spec={}"}, top(T::AudioCppProbe{"{}"})),
      accepted("AudioCppWorker", {"__audiocpp-worker", "--spec", "{}"},
               top(T::AudioCppWorker{"{}"})),
      accepted("InventoryProbe", {"__inventory-probe", "{}"}, top(T::InventoryProbe{"{}"})),
      accepted("NpuPrecompile", {"__npu-precompile", "{}"}, top(T::NpuPrecompile{"{}"})),
      rejected("AudioCppWorkerWithoutSpec", {"__audiocpp-worker"},
               "error: the following required arguments were not provided:\n  --spec <SPEC>\n"
               "\nUsage: kestrune __audiocpp-worker [OPTIONS] --spec <SPEC>" +
                   more),
      rejected("RequestWorkerWithoutSpec", {"__request-worker"},
               "error: the following required arguments were not provided:\n  <SPEC>\n"),

      // setup and its subcommands.
      accepted("SetupAlone", {"setup"}, top(T::Setup{})),
      shows("SetupHelp", {"setup", "--help"},
            "Configure runtimes and models through a guided terminal or scriptable commands\n"
            "\n"
            "Usage: kestrune setup [OPTIONS] [COMMAND]\n"
            "\n" +
                kSetupCommands),
      shows("SetupHelpCommand", {"setup", "help"},
            "Configure runtimes and models through a guided terminal or scriptable commands\n"
            "\n"
            "Usage: kestrune setup [OPTIONS] [COMMAND]\n"
            "\n" +
                kSetupCommands),
      shows("SetupAllLongHelp", {"setup", "all", "--help"},
            "Install the model and launcher in one scriptable command.\n"
            "\n"
            "This leaves the systemd unit unchanged; use `kestrune setup systemd` explicitly. An "
            "already-active daemon is safely restarted after setup.\n"
            "\n"
            "Usage: kestrune setup all [OPTIONS]\n"),
      shows("SetupAllShortHelp", {"setup", "all", "-h"},
            "Install the model and launcher in one scriptable command\n"
            "\n"
            "Usage: kestrune setup all [OPTIONS]\n"),
      shows("SetupAllHelpViaHelpCommand", {"help", "setup", "all"},
            "Install the model and launcher in one scriptable command.\n\nThis leaves"),
      accepted("SetupAllDefaults", {"setup", "all"}, setup(S::All{})),
      accepted("SetupAllEverything",
               {"setup", "all", "--model", "kokoro-82m-gguf", "--source", "/m", "--accept-license",
                "Apache-2.0", "--progress-format", "json"},
               setup(S::All{.model = "kokoro-82m-gguf",
                            .source = std::filesystem::path("/m"),
                            .accept_license = "Apache-2.0",
                            .progress_format = ProgressFormat::Json})),
      rejected("ProgressFormatIsCaseSensitive", {"setup", "all", "--progress-format", "JSON"},
               "error: invalid value 'JSON' for '--progress-format <PROGRESS_FORMAT>'\n"
               "  [possible values: human, json]\n"
               "\nUsage: kestrune setup all [OPTIONS]" +
                   more),
      rejected("ProgressFormatWithoutValue", {"setup", "model", "--progress-format"},
               "error: a value is required for '--progress-format <PROGRESS_FORMAT>' but none was "
               "supplied\n"
               "\nUsage: kestrune setup model [OPTIONS]" +
                   more),
      rejected("AllSourceEmpty", {"setup", "all", "--source="},
               "error: a value is required for '--source <PATH>' but none was supplied\n"),
      accepted("ModelProgressJson", {"setup", "model", "--progress-format=json"},
               setup(S::Model{.progress_format = ProgressFormat::Json})),
      accepted("AudioEverything", {"setup", "audio", "--device", "sink", "--apply", "--test"},
               setup(S::Audio{.device = "sink", .apply = true, .test = true})),
      accepted("CheckJson", {"setup", "check", "--json"}, setup(S::Check{.json = true})),
      accepted("CachePrepareJson", {"setup", "cache", "--prepare", "--json"},
               setup(S::Cache{.prepare = true, .json = true})),
      rejected("ModelListAndJson", {"setup", "model", "--list", "--json"},
               "error: the argument '--list' cannot be used with '--json'\n"
               "\nUsage: kestrune setup model [OPTIONS]" +
                   more),
      rejected("ModelJsonAndList", {"setup", "model", "--json", "--list"},
               "error: the argument '--json' cannot be used with '--list'\n"),
      rejected("ModelListWithSeveral", {"setup", "model", "--list", "--set", "a", "--verify", "b"},
               "error: the argument '--list' cannot be used with:\n"
               "  --set <MODEL>\n"
               "  --verify <MODEL>\n"
               "\nUsage: kestrune setup model [OPTIONS]" +
                   more),
      accepted("ModelJsonCheckUrls", {"setup", "model", "--json", "--check-urls"},
               setup(S::Model{.json = true, .check_urls = true})),
      accepted("ModelCheckUrlsPrefix",
               {"setup", "model", "--check-urls", "--url-prefix", "http://x"},
               setup(S::Model{.check_urls = true, .url_prefix = "http://x"})),
      rejected("ModelPrefixAlone", {"setup", "model", "--url-prefix", "http://x"},
               "error: the following required arguments were not provided:\n  --check-urls\n"
               "\nUsage: kestrune setup model [OPTIONS]" +
                   more),
      accepted("ModelAliasOfDownload", {"setup", "model", "--model", "kokoro-82m-gguf"},
               setup(S::Model{.download = "kokoro-82m-gguf"})),
      accepted("ModelDownload", {"setup", "model", "--download", "kokoro-82m-gguf"},
               setup(S::Model{.download = "kokoro-82m-gguf"})),
      rejected("ModelAliasAndDownload", {"setup", "model", "--model", "a", "--download", "b"},
               "error: the argument '--download <MODEL>' cannot be used multiple times\n"),
      rejected("ModelSourceWithoutDownload", {"setup", "model", "--source", "/m"},
               "error: the following required arguments were not provided:\n  --download <MODEL>\n"
               "\nUsage: kestrune setup model [OPTIONS]" +
                   more),
      accepted("ModelDownloadWithCompanions",
               {"setup", "model", "--download", "m", "--source", "/m", "--accept-license", "L",
                "--no-activate"},
               setup(S::Model{.download = "m",
                              .source = std::filesystem::path("/m"),
                              .accept_license = "L",
                              .no_activate = true})),
      rejected(
          "ModelSetAndNoActivate", {"setup", "model", "--set", "m", "--no-activate"},
          "error: the following required arguments were not provided:\n  --download <MODEL>\n"),
      rejected("ModelCheckUrlsAndDownload", {"setup", "model", "--check-urls", "--download", "m"},
               "error: the argument '--check-urls' cannot be used with '--download <MODEL>'\n"),
      rejected("ModelDownloadAndCheckUrls", {"setup", "model", "--download", "m", "--check-urls"},
               "error: the argument '--download <MODEL>' cannot be used with '--check-urls'\n"),
      rejected("ModelConflictBeforeRequirement", {"setup", "model", "--source", "/m", "--list"},
               "error: the argument '--source <SOURCE>' cannot be used with '--list'\n"),
      rejected("ModelSourceEmpty", {"setup", "model", "--download", "m", "--source", ""},
               "error: a value is required for '--source <SOURCE>' but none was supplied\n"),
      rejected("RuntimeWithoutDevice", {"setup", "runtime", "--runtime", "cuda"},
               "error: the following required arguments were not provided:\n  --device <DEVICE>\n"
               "\nUsage: kestrune setup runtime [OPTIONS]" +
                   more),
      rejected(
          "DeviceWithoutRuntime", {"setup", "runtime", "--device", "gpu"},
          "error: the following required arguments were not provided:\n  --runtime <RUNTIME>\n"),
      rejected(
          "DeviceIdAlone", {"setup", "runtime", "--device-id", "1"},
          "error: the following required arguments were not provided:\n  --runtime <RUNTIME>\n"),
      accepted("RuntimeDeviceAndId",
               {"setup", "runtime", "--runtime", "cuda", "--device", "gpu", "--device-id", "1"},
               setup(S::Runtime{.runtime = "cuda", .device = "gpu", .device_id = 1u})),
      accepted("RuntimeDirAlone", {"setup", "runtime", "--dir", "/opt/x", "--apply"},
               setup(S::Runtime{.dir = std::filesystem::path("/opt/x"), .apply = true})),
      accepted("RuntimeOnlyDir", {"setup", "runtime", "--dir", "/opt/x"},
               setup(S::Runtime{.dir = std::filesystem::path("/opt/x")})),
      accepted("RuntimeJson", {"setup", "runtime", "--json"}, setup(S::Runtime{.json = true})),
      rejected("RuntimeJsonAndApply", {"setup", "runtime", "--json", "--apply"},
               "error: the argument '--json' cannot be used with '--apply'\n"),
      rejected("RuntimeApplyAndJson", {"setup", "runtime", "--apply", "--json"},
               "error: the argument '--apply' cannot be used with '--json'\n"),
      rejected("RuntimeJsonAndDir", {"setup", "runtime", "--json", "--dir", "/d"},
               "error: the argument '--json' cannot be used with '--dir <DIRECTORY>'\n"),
      rejected("RuntimeDirEmpty", {"setup", "runtime", "--dir="},
               "error: a value is required for '--dir <DIRECTORY>' but none was supplied\n"),
      rejected("DeviceIdNegative", {"setup", "runtime", "--device-id=-1"},
               "error: invalid value '-1' for '--device-id <INDEX>': -1 is not in "
               "0..=4294967295\n"
               "\nUsage: kestrune setup runtime [OPTIONS]" +
                   more),
      rejected("DeviceIdNotDecimal", {"setup", "runtime", "--device-id", "0x1"},
               "error: invalid value '0x1' for '--device-id <INDEX>': invalid digit found in "
               "string\n"),
      rejected("SystemdUninstallAndStatus", {"setup", "systemd", "--uninstall", "--status"},
               "error: the argument '--uninstall' cannot be used with '--status'\n"
               "\nUsage: kestrune setup systemd [OPTIONS]" +
                   more),
      rejected("SystemdNoStartAndStatus", {"setup", "systemd", "--no-start", "--status"},
               "error: the argument '--no-start' cannot be used with '--status'\n"),
      rejected("SystemdStatusAndNoStart", {"setup", "systemd", "--status", "--no-start"},
               "error: the argument '--status' cannot be used with '--no-start'\n"),
      accepted("SystemdNoStart", {"setup", "systemd", "--no-start"},
               setup(S::Systemd{.no_start = true})),
      rejected("MenuUninstallAndStatus", {"setup", "menu", "--uninstall", "--status"},
               "error: the argument '--uninstall' cannot be used with '--status'\n"
               "\nUsage: kestrune setup menu [OPTIONS]" +
                   more),
      accepted("MenuStatus", {"setup", "menu", "--status"}, setup(S::Menu{.status = true})),
      rejected("UnknownSetupSubcommand", {"setup", "models"},
               "error: unrecognized subcommand 'models'\n"
               "\nUsage: kestrune setup [OPTIONS] [COMMAND]" +
                   more),
  };
}

}  // namespace kestrune::cli::cases

#pragma GCC diagnostic pop
