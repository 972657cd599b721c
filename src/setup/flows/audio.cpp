// The audio setup: the device menu, the action menu and the non-interactive options.
#include "setup/flows/audio.hpp"

#include <unistd.h>

#include <vector>

#include "audio_devices/audio_devices.hpp"
#include "base/fd.hpp"
#include "config/config.hpp"
#include "request_service/playback.hpp"
#include "setup/apply.hpp"

namespace kestrune::setup::audio {

namespace {

// Shown in the device menu unless the inventory carries a string "error" member, which replaces
// it.
constexpr std::string_view kDefaultDescription =
    "Choose a device for this application. System defaults are unchanged. Disconnected saved "
    "devices can be kept.";

// Writes the changed configuration, restarting an active service that uses the file.
Result<void> save(config::Config config, const std::string& config_file, const std::string& device,
                  const Hooks& hooks) {
  // The configuration arrives by value, so setting the device here leaves the caller's copy
  // unchanged.
  config.audio.device = device;
  const bool restarted = TRY(save_and_reload_active(config, config_file));
  // `save_and_reload_active` reports whether a running service was restarted, and the message
  // tells the user which case applied.
  return write_all(hooks.out, std::string("Audio device saved; ") +
                                  (restarted ? "active service restarted"
                                             : "restart any manually launched daemon to apply") +
                                  ".\n");
}

// Cancelling is reported on standard output and returns success, not an error.
Result<void> cancelled(const Hooks& hooks) { return write_all(hooks.out, "Setup cancelled.\n"); }

// Loops until the user applies or cancels; the highlight starts on "Apply".
Result<void> action_menu(wizard::SetupSelector& selector, const config::Config& config,
                         const std::string& config_file, const std::string& device,
                         const Hooks& hooks) {
  const std::vector<wizard::MenuItem> items = {
      wizard::MenuItem::available_item("Apply",
                                       "Save this route and restart an already-active service."),
      wizard::MenuItem::available_item("Test device",
                                       "Run a short audio check without loading a model."),
      wizard::MenuItem::available_item("Cancel", "Leave the current configuration unchanged."),
  };
  for (;;) {
    const std::optional<size_t> choice =
        TRY(selector.select("Apply audio device", device, items, 0));
    // No choice at all, as when the menu is dismissed, is treated like "Cancel".
    if (!choice || *choice == 2) return cancelled(hooks);
    if (*choice == 0) return save(config, config_file, device, hooks);
    // A failed test is reported on the error stream and the menu reopens, so the user can still
    // apply or cancel. A passing test also returns to the menu.
    if (Result<void> t = hooks.test_device(device); !t)
      TRY(write_all(hooks.err, "Audio test failed: " + t.error().render() + "\n"));
  }
}

}  // namespace

// The inventory is limited to "output" devices; `out` and `err` keep their defaults of 1 and 2.
Hooks Hooks::system() {
  Hooks h;
  h.inventory = [](const std::string& saved) { return audio_devices::inventory("output", saved); };
  h.test_device = [](const std::string& s) { return request_service::test_audio_device(s); };
  return h;
}

// Each pass reads the inventory afresh, so "Refresh devices" shows newly connected devices.
// `selectors` runs parallel to the device rows, so a choice index maps straight to a selector.
Result<std::optional<std::string>> choose_with(wizard::SetupSelector& selector,
                                               const std::string& saved, const Hooks& hooks) {
  for (;;) {
    const json::Value inventory = hooks.inventory(saved);
    const json::Value* devices = inventory.find("devices");
    // A missing device list, or any device without a string selector, rejects the whole inventory
    // instead of showing a partial menu.
    if (devices == nullptr || !devices->is_array()) return fail("device inventory has no devices");
    std::vector<wizard::MenuItem> items;
    std::vector<std::string> selectors;
    std::optional<size_t> start;
    for (const json::Value& d : devices->items()) {
      const json::Value* sel = d.find("selector");
      if (sel == nullptr || !sel->is_string()) return fail("device has no selector");
      const json::Value* label = d.find("label");
      const bool is_saved = sel->as_string() == saved;
      // Only the first device matching the saved selector gets the initial highlight; with no
      // match it starts at row 0.
      if (is_saved && !start) start = items.size();
      items.push_back(wizard::MenuItem::available_item(
          label != nullptr && label->is_string() ? label->as_string() : "Unknown device",
          sel->as_string() + (is_saved ? " \u00b7 Saved" : "")));
      selectors.push_back(sel->as_string());
    }
    items.push_back(wizard::MenuItem::available_item("Refresh devices",
                                                     "Scan again after connecting a device."));
    const json::Value* error = inventory.find("error");
    const std::string description = error != nullptr && error->is_string()
                                        ? error->as_string()
                                        : std::string(kDefaultDescription);
    const std::optional<size_t> choice =
        TRY(selector.select("Audio device", description, items, start.value_or(0)));
    if (!choice) return std::nullopt;
    // With two devices, choices 0 and 1 return selectors, 2 rescans, and anything higher fails.
    if (*choice == selectors.size()) continue;
    if (*choice > selectors.size()) return fail("invalid device choice");
    return selectors[*choice];
  }
}

Result<std::optional<std::string>> choose_with(const std::string& saved) {
  wizard::TerminalSetupSelector selector;
  return choose_with(selector, saved, Hooks::system());
}

Result<void> setup_audio(const std::string& config_file, const Options& options,
                         wizard::SetupSelector& selector, const Hooks& hooks) {
  const config::Config config = TRY(config::Config::load(config_file));
  // Any of --device, --apply or --test makes the run non-interactive.
  const bool interactive = !options.device && !options.apply && !options.test;
  std::string device;
  if (interactive) {
    const std::optional<std::string> chosen =
        TRY(choose_with(selector, config.audio.device, hooks));
    if (!chosen) return cancelled(hooks);
    device = *chosen;
  } else {
    // Without --device the saved selector is used, so --apply alone saves it again.
    device = options.device.value_or(config.audio.device);
  }
  // Both paths validate the device before any test or save.
  TRY(audio_devices::validate(device, "output"));
  if (options.test) {
    // A failed test returns before saving, so --test --apply saves only a device that passed.
    TRY(hooks.test_device(device));
    if (options.apply) return save(config, config_file, device, hooks);
    return {};
  }
  if (interactive) return action_menu(selector, config, config_file, device, hooks);
  if (options.apply) return save(config, config_file, device, hooks);
  // With --device alone nothing is written; the device is only echoed with a hint.
  return write_all(hooks.out,
                   "Audio device: " + device + "; use --apply to save or --test to check it.\n");
}

Result<void> setup_audio(const std::string& config_file, const Options& options) {
  wizard::TerminalSetupSelector selector;
  return setup_audio(config_file, options, selector, Hooks::system());
}

}  // namespace kestrune::setup::audio
