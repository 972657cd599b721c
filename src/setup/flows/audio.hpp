#pragma once
// `setup audio`: choose the output device, test it with a tone and save it as audio.device.
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "setup/menu/wizard.hpp"

namespace kestrune::setup::audio {

// What the flow reaches outside itself; tests replace the pieces they need.
struct Hooks {
  // The output inventory with the saved selector marked.
  std::function<json::Value(const std::string& saved)> inventory;
  // Plays the test tone on a selector.
  std::function<Result<void>(const std::string& selector)> test_device;
  // Standard output and standard error.
  int out = 1;
  int err = 2;
  static Hooks system();
};

// The device menu: the chosen selector, none when cancelled.
Result<std::optional<std::string>> choose_with(wizard::SetupSelector& selector,
                                               const std::string& saved, const Hooks& hooks);
Result<std::optional<std::string>> choose_with(const std::string& saved);

struct Options {
  std::optional<std::string> device;
  bool apply = false;
  bool test = false;
};

Result<void> setup_audio(const std::string& config_file, const Options& options,
                         wizard::SetupSelector& selector, const Hooks& hooks);
Result<void> setup_audio(const std::string& config_file, const Options& options);

}  // namespace kestrune::setup::audio
