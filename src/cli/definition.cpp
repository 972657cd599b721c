/*
 * Declares the whole command line as a tree of parser specs: the root program with its global
 * config path, the public commands, hidden commands, and the config and setup subtrees. Small
 * helpers wrap the ArgSpec and CommandSpec constructors so each entry reads as name, value kind
 * and help. The conflicts and requires relations declared here keep incompatible flags apart at
 * parse time, which lets the setup handlers test one form at a time without checking combinations
 * themselves. Defaults and ranges set here, such as benchmark's counts, reach the handlers already
 * applied.
 */
#include "cli/definition.hpp"

namespace kestrune::cli {

namespace {

using parser::ArgSpec;
using parser::CommandSpec;
using parser::ValueKind;

// The only values any progress_format option accepts.
const std::vector<std::string> kProgressFormats = {"human", "json"};

// Builds a spec with no subcommands; many commands pass an empty about.
CommandSpec command(std::string name, std::string about, std::vector<ArgSpec> args) {
  CommandSpec c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.args = std::move(args);
  return c;
}

// Marks a command hidden; these carry no about text.
CommandSpec hidden(std::string name, std::vector<ArgSpec> args) {
  CommandSpec c = command(std::move(name), "", std::move(args));
  c.hidden = true;
  return c;
}

// text and path options differ only in the value kind handed to the parser.
ArgSpec text(std::string id, std::string value_name = {}) {
  return ArgSpec::option(std::move(id), ValueKind::Text, std::move(value_name));
}
ArgSpec path(std::string id, std::string value_name = {}) {
  return ArgSpec::option(std::move(id), ValueKind::Path, std::move(value_name));
}
ArgSpec positional(std::string id, ValueKind kind, bool required) {
  return ArgSpec::positional_arg(std::move(id), kind, required);
}
// An enumeration of human and json defaulting to human, so a setup run without the flag reports in
// human form.
ArgSpec progress_format() {
  return ArgSpec::option("progress_format", ValueKind::Enumeration)
      .with_choices(kProgressFormats)
      .with_default("human");
}

CommandSpec config_command() {
  CommandSpec c = command("config", "", {});
  // config alone does nothing: a subcommand is required, and an empty invocation shows help.
  c.subcommand_required = true;
  c.help_on_empty = true;
  // get takes an optional key, set requires both key and value, unset requires a key.
  c.subcommands = {
      command("schema", "", {ArgSpec::flag("json")}),
      command("get", "", {positional("key", ValueKind::Text, false), ArgSpec::flag("json")}),
      command(
          "set", "",
          {positional("key", ValueKind::Text, true), positional("value", ValueKind::Text, true)}),
      command("unset", "", {positional("key", ValueKind::Text, true)}),
  };
  return c;
}

constexpr const char* kLicenseHelp =
    "Confirm acceptance of the model license required for catalog installation";

CommandSpec setup_command() {
  CommandSpec c =
      command("setup",
              "Configure runtimes and models through a guided terminal or scriptable commands", {});

  // all shares the license help text and the progress_format option with model.
  CommandSpec all = command(
      "all", "Install the model and launcher in one scriptable command",
      {
          text("model").with_help(
              "Catalog model; defaults to the selected backend's compatible profile"),
          path("source", "PATH")
              .with_help("Use a local pinned file or model directory instead of downloading"),
          text("accept_license", "LICENSE").with_help(kLicenseHelp),
          progress_format(),
      });
  all.long_about =
      "Install the model and launcher in one scriptable command.\n\n"
      "This leaves the systemd unit unchanged; use `kestrune setup systemd` explicitly. An "
      "already-active daemon is safely restarted after setup.";

  // list and json each conflict with the other and with every install option; download, set and
  // verify conflict with one another; source, accept_license and no_activate require download, and
  // url_prefix requires check_urls. download also answers to the alias model.
  CommandSpec model = command(
      "model", "Select a model interactively or manage catalog models with flags",
      {
          ArgSpec::flag("list", "List catalog models and their local installation status")
              .with_conflicts(
                  {"json", "download", "set", "verify", "source", "accept_license", "no_activate"}),
          ArgSpec::flag("json", "Print the complete catalog as JSON")
              .with_conflicts(
                  {"list", "download", "set", "verify", "source", "accept_license", "no_activate"}),
          text("download", "MODEL")
              .with_alias("model")
              .with_help("Download, verify, install, and activate a catalog model")
              .with_conflicts({"list", "json", "set", "verify"}),
          text("set", "MODEL")
              .with_help("Activate a catalog model that is already installed and verified")
              .with_conflicts({"list", "json", "download", "verify"}),
          text("verify", "MODEL")
              .with_help("Verify every pinned asset of an installed catalog model")
              .with_conflicts({"list", "json", "download", "set"}),
          path("source")
              .with_help(
                  "Install from a local pinned file or model directory instead of downloading it")
              .with_requires({"download"}),
          text("accept_license", "LICENSE").with_help(kLicenseHelp).with_requires({"download"}),
          ArgSpec::flag("check_urls",
                        "HEAD every pinned catalog URL and compare the reported size, without "
                        "downloading or changing user pins; exits nonzero on any failure")
              .with_conflicts(
                  {"list", "download", "set", "verify", "source", "accept_license", "no_activate"}),
          text("url_prefix", "PREFIX")
              .with_help("Replace the origin of pinned URLs for mirror or stub testing")
              .with_requires({"check_urls"}),
          ArgSpec::flag("no_activate", "Install the downloaded model without making it active")
              .with_requires({"download"}),
          progress_format(),
      });

  // runtime and device each require the other and device_id requires runtime; json conflicts with
  // dir, runtime, device and device_id, and apply conflicts with json.
  CommandSpec runtime = command(
      "runtime", "Select a runtime and device, or print discovery data outside a terminal",
      {
          ArgSpec::flag("json", "Print runtimes, devices, capabilities, and models as JSON")
              .with_conflicts({"dir", "runtime", "device", "device_id"}),
          text("runtime")
              .with_help("Select a runtime without opening the terminal UI")
              .with_requires({"device"}),
          text("device")
              .with_help("Select a device without opening the terminal UI")
              .with_requires({"runtime"}),
          ArgSpec::option("device_id", ValueKind::U32, "INDEX")
              .with_help("Select a zero-based GPU index for CUDA, Vulkan, or HIP")
              .with_requires({"runtime"}),
          path("dir", "DIRECTORY")
              .with_help(
                  "Configure the current runtime from a directory containing matching native "
                  "libraries"),
          ArgSpec::flag("apply", "Save only after the candidate passes its isolated native probe")
              .with_conflicts({"json"}),
      });

  // all, model and runtime are built above and moved in; systemd's no_start conflicts with
  // uninstall and status, and uninstall conflicts with status.
  c.subcommands = {
      command("audio", "Select or test the audio device without loading an inference model",
              {
                  text("device"),
                  ArgSpec::flag("apply", "Save the choice and restart an already-active service"),
                  ArgSpec::flag("test", "Run a short microphone level check or speaker test sound"),
              }),
      command("check", "Check the active model, runtime, audio, launcher, and optional service",
              {ArgSpec::flag("json", "Print machine-readable check results")}),
      command("cache", "Inspect or explicitly prepare the compiled OpenVINO Intel NPU cache",
              {
                  ArgSpec::flag("prepare",
                                "Compile every supported static shape and verify a second process "
                                "loads it from cache"),
                  ArgSpec::flag("json", "Print machine-readable cache state and progress events"),
              }),
      std::move(all),
      std::move(model),
      std::move(runtime),
      command("systemd", "Install, inspect, or remove the systemd user service",
              {
                  ArgSpec::flag("uninstall").with_conflicts({"status"}),
                  ArgSpec::flag("status"),
                  ArgSpec::flag("no_start",
                                "Install and enable the unit without starting or restarting it")
                      .with_conflicts({"uninstall", "status"}),
              }),
      command("menu", "Install, inspect, or remove the desktop setup launcher",
              {
                  ArgSpec::flag("uninstall").with_conflicts({"status"}),
                  ArgSpec::flag("status"),
              }),
  };
  return c;
}

}  // namespace

// The spec is built afresh on each call.
parser::CommandSpec command_line_definition() {
  CommandSpec root;
  root.name = "kestrune";
  root.version = KESTRUNE_VERSION;
  root.about = "Local-first text-to-speech daemon";
  root.subcommand_required = true;
  root.help_on_empty = true;
  // config is made global, so it can sit alongside any subcommand.
  root.args = {path("config").make_global()};

  // Each hidden command takes one argument, a required positional or, for the two __audiocpp
  // commands, a required spec option. say's text is optional, matching its stdin fallback;
  // cancel's request_id is optional. benchmark's iterations lie in 1 to UINT32_MAX, default 5,
  // while warmup defaults to 1 with no range, so 0 warmups is accepted.
  root.subcommands = {
      command("audio-devices", "List available output devices without loading a model",
              {ArgSpec::flag("json"), ArgSpec::flag("detailed")}),
      hidden("__request-worker", {positional("spec", ValueKind::Text, true)}),
      hidden("__voice-playback", {positional("output", ValueKind::Path, true)}),
      hidden("__voice-preview", {positional("request", ValueKind::Text, true)}),
      hidden("__audiocpp-probe", {text("spec").make_required()}),
      hidden("__audiocpp-worker", {text("spec").make_required()}),
      hidden("__inventory-probe", {positional("candidate", ValueKind::Text, true)}),
      hidden("__npu-precompile", {positional("request", ValueKind::Text, true)}),
      command("daemon", "", {}),
      command("status", "", {ArgSpec::flag("json")}),
      command("say", "",
              {
                  positional("text", ValueKind::Text, false),
                  text("voice").with_help("Speaker name (for example F3) or numeric ID"),
                  ArgSpec::option("speed", ValueKind::F32),
                  path("out"),
                  ArgSpec::flag("no_play"),
              }),
      command("benchmark", "Benchmark one loaded TTS engine, write WAVs, and print JSON",
              {
                  positional("text", ValueKind::Text, true),
                  path("out_dir").make_required(),
                  ArgSpec::option("warmup", ValueKind::U32).with_default("1"),
                  ArgSpec::option("iterations", ValueKind::U32)
                      .with_range(1, UINT32_MAX)
                      .with_default("5"),
                  text("voice").with_help("Override the configured model voice for this benchmark"),
              }),
      command("stop", "", {}),
      command("cancel", "Cancel the active speech request, or a specific queued/active request ID",
              {positional("request_id", ValueKind::Text, false)}),
      command("voices", "", {ArgSpec::flag("json")}),
      config_command(),
      setup_command(),
  };
  return root;
}

}  // namespace kestrune::cli
