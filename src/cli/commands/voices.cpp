// `voices`: the voices the configured model offers, the selected one marked.
#include "catalog/voices.hpp"

#include <string>
#include <vector>

#include "cli/commands/common.hpp"
#include "cli/dispatch_arms.hpp"
#include "config/config.hpp"

namespace kestrune::cli {

Result<void> run_voices(const TopCommand::Voices& args, const paths::AppPaths& paths) {
  const config::Config config = TRY(config::Config::load(paths.config_file));
  // A failure to list voices fails the command, where the schema falls back to the catalog.
  const std::vector<voices::Voice> list = TRY(voices::available(config, paths));
  if (args.json) {
    json::Value::Array entries;
    for (const voices::Voice& voice : list)
      entries.push_back(json::Value::object(
          {{"active", config.model.voice.matches(voice)}, {"id", voice.id}, {"name", voice.name}}));
    return print_pretty(json::Value::array(std::move(entries)));
  }
  std::string out;
  // Each text line is a marker, the numeric id and the name, tab-separated; the marker is * when
  // the configured selection matches the voice, a space otherwise.
  for (const voices::Voice& voice : list)
    out += std::string(config.model.voice.matches(voice) ? "*" : " ") + "\t" +
           std::to_string(voice.id) + "\t" + voice.name + "\n";
  return print(out);
}

}  // namespace kestrune::cli
