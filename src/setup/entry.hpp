#pragma once
// `setup`: the one router behind which the whole setup lives. It tells the user about an invalid
// configuration file, then opens the main menu, prints the checks, or hands each subcommand to the
// flow that owns it.
#include <optional>

#include "base/error.hpp"
#include "config/paths.hpp"
#include "setup/command.hpp"
#include "setup/config_ops.hpp"
#include "setup/flows/audio.hpp"
#include "setup/flows/full_setup.hpp"
#include "setup/flows/model_setup.hpp"
#include "setup/flows/runtime_setup.hpp"
#include "setup/menu/model_menus.hpp"
#include "setup/menu/wizard.hpp"

namespace kestrune::setup {

// What the guided setup reaches outside this process. The defaults are the real machine; tests
// replace single members.
struct GuidedSetupHooks {
  RuntimeSetupHooks runtime;
  ModelFlowHooks model;
  FullSetupHooks full;
  audio::Hooks audio = audio::Hooks::system();
  menus::PreviewMenu voice_menu;    // empty: the terminal's preview menu
  menus::InstalledCheck installed;  // empty: the model directory verifies
};

// The main menu: "Full setup", "Runtime", "Model", "Check" or "Audio".
Result<void> main_menu(wizard::SetupSelector& selector, const paths::AppPaths& paths,
                       const GuidedSetupHooks& hooks = {});

// The choices behind "Full setup": runtime, device, model, voice, licence and output device, then
// the confirmation. Nothing is written before "Apply setup".
Result<void> full_setup_sequence(wizard::SetupSelector& selector, const std::string& config_file,
                                 const paths::AppPaths& paths, const GuidedSetupHooks& hooks = {});

// `command` is absent for `setup` alone; the configuration file is `paths.config_file`.
Result<void> run_setup(const std::optional<SetupCommand>& command, const paths::AppPaths& paths,
                       const GuidedSetupHooks& hooks = {});

}  // namespace kestrune::setup
