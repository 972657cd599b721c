// `audio-devices`: the output devices the sound server knows, one selector and label a line.
#include "audio_devices/audio_devices.hpp"

#include <unistd.h>

#include <string>
#include <string_view>

#include "base/fd.hpp"
#include "cli/commands/common.hpp"
#include "cli/dispatch_arms.hpp"
#include "config/config.hpp"

namespace kestrune::cli {

namespace {

// A member that is absent or not a string reads as empty, so a device without a selector or label
// still prints its line with an empty field.
std::string text_member(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

}  // namespace

Result<void> run_audio_devices(const TopCommand::AudioDevices& args, const paths::AppPaths& paths) {
  const config::Config config = TRY(config::Config::load(paths.config_file));
  const json::Value inventory = audio_devices::inventory("output", config.audio.device);
  // With --json or --detailed, the whole inventory prints as JSON, including any "error" member,
  // and the standard-error line below is not written.
  if (args.json || args.detailed) return print_pretty(inventory);
  std::string out;
  for (const json::Value& device : devices_of(inventory))
    out += text_member(device, "selector") + "\t" + text_member(device, "label") + "\n";
  TRY(print(out));
  // The inventory's error text goes to standard error after the list. A failed write there is
  // ignored, so the command still succeeds.
  const json::Value* error = inventory.find("error");
  if (error != nullptr && error->is_string())
    (void)write_all(STDERR_FILENO, error->as_string() + "\n");
  return {};
}

}  // namespace kestrune::cli
