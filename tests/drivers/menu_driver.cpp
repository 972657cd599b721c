// Test-only: runs one menu on this process's terminal and prints its result on standard error,
// so that tests can drive the menus on a pseudo-terminal.
//
//   kestrune-menu-driver select TITLE DESCRIPTION START ITEM...   ITEM is label, or -label for
//                                                                  an unavailable item
//   kestrune-menu-driver license MODEL-ID INSTALLED(0|1)
//   kestrune-menu-driver input TITLE PROMPT
//   kestrune-menu-driver model RUNTIME DEVICE [INSTALLED-ID...]
//                                the model menu for the configuration file of this environment,
//                                with exactly the named models counted as installed
//   kestrune-menu-driver voice MODEL-ID INSTALLED(0|1) [PROGRAM [LIMIT-MS]]
//                                the voice menu with its preview; the preview starts PROGRAM (the
//                                built kestrune) in place of this driver, with a time limit of
//                                LIMIT-MS milliseconds when given
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/signal_flags.hpp"
#include "catalog/catalog.hpp"
#include "config/backend.hpp"
#include "config/paths.hpp"
#include "setup/menu/model_menus.hpp"
#include "setup/menu/voice_preview.hpp"
#include "setup/menu/wizard.hpp"
#include "setup/setup_config.hpp"

namespace {

using namespace kestrune;

void report(const std::string& line) { (void)write_all(STDERR_FILENO, "\n" + line + "\n"); }

// As the program's entry does: a menu interrupted by a stop signal ends the driver by it.
int failed(const Error& error) {
  if (const int sig = signal_flags::stop_signal(error); sig != 0) signal_flags::die_by(sig);
  report("error: " + error.render());
  return 1;
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) return 2;
  if (args[0] == "select" && args.size() >= 4) {
    std::vector<setup::wizard::MenuItem> items;
    for (size_t i = 4; i < args.size(); ++i) {
      const bool off = !args[i].empty() && args[i][0] == '-';
      items.push_back({off ? args[i].substr(1) : args[i], "detail", !off});
    }
    const Result<std::optional<size_t>> r = setup::wizard::select(
        args[1], args[2], items, static_cast<size_t>(std::strtoul(args[3].c_str(), nullptr, 10)));
    if (!r) return failed(r.error());
    report(*r ? "chosen " + std::to_string(**r) : std::string("cancelled"));
    return 0;
  }
  if (args[0] == "license" && args.size() == 3) {
    const catalog::ModelSpec* row = catalog::model(args[1]);
    if (row == nullptr) return 2;
    const Result<bool> r = setup::menus::confirm_model_license(*row, args[2] == "1");
    if (!r) return failed(r.error());
    report(*r ? "accepted" : "declined");
    return 0;
  }
  if (args[0] == "input" && args.size() == 3) {
    setup::wizard::TerminalSetupSelector selector;
    const Result<std::optional<std::string>> r = selector.input(args[1], args[2]);
    if (!r) return failed(r.error());
    report(*r ? "line [" + **r + "]" : std::string("end of input"));
    return 0;
  }
  if (args[0] == "model" && args.size() >= 3) {
    const std::optional<backend::Runtime> runtime = backend::runtime_from_name(args[1]);
    if (!runtime) return 2;
    const std::set<std::string> installed(args.begin() + 3, args.end());
    const paths::AppPaths paths = paths::AppPaths::discover();
    const Result<config::Config> config = setup::load_config(paths.config_file);
    if (!config) return failed(config.error());
    setup::wizard::TerminalSetupSelector selector;
    const Result<std::optional<std::string>> r = setup::menus::choose_model(
        selector, *config, *runtime, args[2],
        [&installed](const catalog::ModelSpec& row) { return installed.count(row.id) != 0; });
    if (!r) return failed(r.error());
    report(*r ? "chosen " + **r : std::string("cancelled"));
    return 0;
  }
  if (args[0] == "voice" && args.size() >= 3 && args.size() <= 5) {
    const catalog::ModelSpec* row = catalog::model(args[1]);
    if (row == nullptr) return 2;
    const paths::AppPaths paths = paths::AppPaths::discover();
    const Result<config::Config> config = setup::load_config(paths.config_file);
    if (!config) return failed(config.error());
    voice_preview::Hooks hooks;
    if (args.size() >= 4) hooks.executable = args[3];
    if (args.size() == 5)
      hooks.limit = std::chrono::milliseconds(std::strtoll(args[4].c_str(), nullptr, 10));
    const Result<std::optional<voices::Voice>> r =
        setup::menus::choose_voice_for_config(*config, paths, *row, args[2] == "1", {}, hooks);
    if (!r) return failed(r.error());
    report(*r ? "chosen " + (*r)->name + " " + std::to_string((*r)->id) : std::string("cancelled"));
    return 0;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
