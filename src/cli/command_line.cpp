/*
 * Turns the process arguments into a typed Cli value. parse drops the program name and runs the
 * parser against command_line_definition. If the parser stops, for help or an error, its text is
 * rendered with colour chosen by use_colour from the captured terminal state and environment.
 * Otherwise the matched command tree is converted by to_top, to_config and to_setup, which
 * dispatch on command names that must match the definition. TopCommand::name maps the variant's
 * index back to a name through kTopNames.
 */
#include "cli/command_line.hpp"

#include <unistd.h>

#include <cstdlib>

#include "base/text.hpp"
#include "cli/definition.hpp"
#include "cli/parser.hpp"

namespace kestrune::cli {

namespace {

using parser::Matches;

// The converters below read what the parser accepted. A value the definition guarantees (a
// required argument, a default) is read with value_or: it is always there.

std::optional<std::filesystem::path> opt_path(const Matches& m, std::string_view id) {
  auto t = m.text(id);
  if (!t) return std::nullopt;
  return std::filesystem::path(*t);
}

// An absent argument yields an empty string rather than an error.
std::string req_text(const Matches& m, std::string_view id) { return m.text(id).value_or(""); }

// Any value other than "json", including an absent one, gives the human format.
ProgressFormat progress_format(const Matches& m) {
  return m.text("progress_format").value_or("human") == "json" ? ProgressFormat::Json
                                                               : ProgressFormat::Human;
}

// Any command name other than schema, get and set falls through to Unset; get's key stays
// optional.
ConfigCommand to_config(const Matches& m) {
  const std::string& name = m.command->name;
  if (name == "schema") return {ConfigCommand::Schema{m.flag("json")}};
  if (name == "get") return {ConfigCommand::Get{m.text("key"), m.flag("json")}};
  if (name == "set") return {ConfigCommand::Set{req_text(m, "key"), req_text(m, "value")}};
  return {ConfigCommand::Unset{req_text(m, "key")}};
}

// Names not matched below fall through to the setup menu command.
SetupCommand to_setup(const Matches& m) {
  const std::string& name = m.command->name;
  if (name == "audio") {
    return {SetupCommand::Audio{m.text("device"), m.flag("apply"), m.flag("test")}};
  }
  if (name == "check") return {SetupCommand::Check{m.flag("json")}};
  if (name == "cache") return {SetupCommand::Cache{m.flag("prepare"), m.flag("json")}};
  if (name == "all") {
    return {SetupCommand::All{m.text("model"), opt_path(m, "source"), m.text("accept_license"),
                              progress_format(m)}};
  }
  if (name == "model") {
    SetupCommand::Model r;
    r.list = m.flag("list");
    r.json = m.flag("json");
    r.download = m.text("download");
    r.set = m.text("set");
    r.verify = m.text("verify");
    r.source = opt_path(m, "source");
    r.accept_license = m.text("accept_license");
    r.check_urls = m.flag("check_urls");
    r.url_prefix = m.text("url_prefix");
    r.no_activate = m.flag("no_activate");
    r.progress_format = progress_format(m);
    return {r};
  }
  if (name == "runtime") {
    return {SetupCommand::Runtime{m.flag("json"), m.text("runtime"), m.text("device"),
                                  m.u32("device_id"), opt_path(m, "dir"), m.flag("apply")}};
  }
  if (name == "systemd") {
    return {SetupCommand::Systemd{m.flag("uninstall"), m.flag("status"), m.flag("no_start")}};
  }
  return {SetupCommand::Menu{m.flag("uninstall"), m.flag("status")}};
}

// A name missing from this chain falls through to Setup. A bare "setup" has no sub-command, so it
// yields an empty optional. The config branch dereferences m.sub, so it needs the parser to have
// matched a config sub-command.
TopCommand to_top(const Matches& m) {
  const std::string& name = m.command->name;
  using T = TopCommand;
  if (name == "audio-devices") return {T::AudioDevices{m.flag("json"), m.flag("detailed")}};
  if (name == "__request-worker") return {T::RequestWorker{req_text(m, "spec")}};
  if (name == "__voice-playback") return {T::VoicePlayback{req_text(m, "output")}};
  if (name == "__voice-preview") return {T::VoicePreview{req_text(m, "request")}};
  if (name == "__audiocpp-probe") return {T::AudioCppProbe{req_text(m, "spec")}};
  if (name == "__audiocpp-worker") return {T::AudioCppWorker{req_text(m, "spec")}};
  if (name == "__inventory-probe") return {T::InventoryProbe{req_text(m, "candidate")}};
  if (name == "__npu-precompile") return {T::NpuPrecompile{req_text(m, "request")}};
  if (name == "daemon") return {T::Daemon{}};
  if (name == "status") return {T::Status{m.flag("json")}};
  if (name == "say") {
    return {SayArgs{m.text("text"), m.text("voice"), m.f32("speed"), opt_path(m, "out"),
                    m.flag("no_play")}};
  }
  if (name == "benchmark") {
    // Without explicit values, benchmark runs 1 warm-up and 5 measured iterations.
    return {BenchmarkArgs{req_text(m, "text"), req_text(m, "out_dir"), m.u32("warmup").value_or(1),
                          m.u32("iterations").value_or(5), m.text("voice")}};
  }
  if (name == "stop") return {T::Stop{}};
  if (name == "cancel") return {T::Cancel{m.text("request_id")}};
  if (name == "voices") return {T::Voices{m.flag("json")}};
  if (name == "config") return {T::Config{to_config(*m.sub)}};
  return {T::Setup{m.sub ? std::optional(to_setup(*m.sub)) : std::nullopt}};
}

// The program name shown in usage lines: the file name of the path it was started by, or our
// own name when that is empty or not UTF-8.
std::string bin_name(const std::vector<std::string>& args) {
  // Example: "/opt/bin/kestrune-dev" gives "kestrune-dev". A path ending in a slash has an empty
  // file name and gives "kestrune".
  if (args.empty()) return "kestrune";
  std::string name = std::filesystem::path(args[0]).filename().string();
  return name.empty() || !text::is_valid_utf8(name) ? "kestrune" : name;
}

// Entry i must name variant alternative i of TopCommand::value. The static_assert checks only the
// count, so reordering either side silently mislabels commands.
const char* const kTopNames[] = {
    "audio-devices",
    "__request-worker",
    "__voice-playback",
    "__voice-preview",
    "__audiocpp-probe",
    "__audiocpp-worker",
    "__inventory-probe",
    "__npu-precompile",
    "daemon",
    "status",
    "say",
    "benchmark",
    "stop",
    "cancel",
    "voices",
    "config",
    "setup",
};
static_assert(std::size(kTopNames) == std::variant_size_v<decltype(TopCommand::value)>);

}  // namespace

std::string TopCommand::name() const { return kTopNames[value.index()]; }

// Only these four variables are copied; a variable that is set but empty is kept as an empty
// string, which use_colour treats differently from absent.
Environment Environment::from_process() {
  Environment env;
  env.stdout_terminal = ::isatty(STDOUT_FILENO) == 1;
  env.stderr_terminal = ::isatty(STDERR_FILENO) == 1;
  for (const char* name : {"NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE", "TERM"}) {
    if (const char* v = std::getenv(name)) env.vars[name] = v;
  }
  return env;
}

// An empty NO_COLOR is ignored, while CLICOLOR_FORCE forces colour for any value except "0", even
// an empty one. On a terminal, example: TERM=dumb with no CLICOLOR gives false, and adding
// CLICOLOR=1 gives true.
bool use_colour(bool terminal, const std::map<std::string, std::string>& vars) {
  auto get = [&](const char* name) -> const std::string* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : &it->second;
  };
  // NO_COLOR wins over everything; CLICOLOR_FORCE is the one way to colour a file or a pipe.
  if (auto v = get("NO_COLOR"); v && !v->empty()) return false;
  if (auto v = get("CLICOLOR_FORCE"); v && *v != "0") return true;
  if (!terminal) return false;
  const std::string* clicolor = get("CLICOLOR");
  if (clicolor && *clicolor == "0") return false;
  const std::string* term = get("TERM");
  return (term && *term != "dumb") || clicolor;
}

ParseOutcome parse(const std::vector<std::string>& args, const Environment& env) {
  const parser::CommandSpec definition = command_line_definition();
  // Empty args give an empty rest; otherwise rest holds everything after the program name.
  std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  auto result = parser::parse_command_line(definition, bin_name(args), rest);
  if (auto* stop = std::get_if<parser::Stop>(&result)) {
    // Colour follows the stream the stop text will go to, so help on stdout and errors on stderr
    // are judged separately.
    bool terminal = stop->to_stdout ? env.stdout_terminal : env.stderr_terminal;
    return ParseOutcome{std::nullopt, stop->text.render(use_colour(terminal, env.vars)),
                        stop->to_stdout, stop->status};
  }
  const auto& parsed = std::get<parser::Parsed>(result);
  std::optional<std::filesystem::path> config;
  // The global config option is stored as a string and becomes a path only when given.
  if (auto it = parsed.globals.find("config"); it != parsed.globals.end()) {
    config = std::filesystem::path(std::get<std::string>(it->second));
  }
  // A successful parse reports status 0 with no text; it needs the parser to have matched a
  // top-level command in root.sub.
  return ParseOutcome{Cli{std::move(config), to_top(*parsed.root.sub)}, "", true, 0};
}

}  // namespace kestrune::cli
