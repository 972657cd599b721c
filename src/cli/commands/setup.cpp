// The `setup` command. Of `setup model`, verification, installation without activation and the
// pinned URL checks run here; the other setup forms are still to come.
#include "cli/commands/setup.hpp"

#include <unistd.h>

#include "base/fd.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "catalog/catalog.hpp"
#include "setup/flows/audio.hpp"
#include "setup/install/model_install.hpp"
#include "setup/install/model_verify.hpp"
#include "setup/install/url_checks.hpp"

namespace kestrune::cli {

namespace {

Result<void> not_available() { return fail("setup is not available yet"); }

Result<const catalog::ModelSpec*> catalog_model(const std::string& id) {
  const catalog::ModelSpec* model = catalog::model(id);
  if (model == nullptr) return fail("unknown model " + id + "; run `kestrune setup model --list`");
  return model;
}

Result<void> check_urls(const SetupCommand::Model& args) {
  const std::vector<setup::model::UrlCheck> checks = setup::model::check_urls(args.url_prefix);
  TRY(setup::model::print_url_checks(checks, args.json));
  size_t failed = 0;
  for (const setup::model::UrlCheck& c : checks) failed += c.status != "ok" ? 1 : 0;
  if (failed != 0) {
    return fail(std::to_string(failed) + " of " + std::to_string(checks.size()) +
                " pinned catalog URLs failed");
  }
  return {};
}

Result<void> verify(const std::string& id, const paths::AppPaths& paths) {
  const catalog::ModelSpec* model = TRY(catalog_model(id));
  TRY(setup::model::verify(paths, *model));
  return write_all(STDOUT_FILENO,
                   "verified: " + setup::model::model_directory(paths, *model).string() + "\n");
}

Result<void> download(const SetupCommand::Model& args, const paths::AppPaths& paths) {
  const catalog::ModelSpec* model = TRY(catalog_model(*args.download));
  const std::filesystem::path dir = TRY(
      setup::model::install(paths, *model, args.source, args.progress_format, args.accept_license));
  if (args.progress_format == ProgressFormat::Json) {
    const std::string path = dir.string();
    if (!text::is_valid_utf8(path)) return fail("path contains invalid UTF-8 characters");
    json::Value ready = json::Value::object(
        {{"active", false}, {"event", "model-ready"}, {"model", model->id}, {"path", path}});
    const std::string line = TRY(json::write_compact(ready, json::Order::SortedKeys));
    return write_all(STDOUT_FILENO, line + "\n");
  }
  return write_all(STDOUT_FILENO, "model ready: " + dir.string() + "\n");
}

Result<void> run_model(const SetupCommand::Model& args, const paths::AppPaths& paths) {
  if (args.check_urls) return check_urls(args);
  if (args.verify) return verify(*args.verify, paths);
  // Activation after a download comes with the rest of the model setup.
  if (args.download && args.no_activate) return download(args, paths);
  return not_available();
}

}  // namespace

Result<void> run_setup(const TopCommand::Setup& args, const paths::AppPaths& paths) {
  if (!args.command) return not_available();
  if (const auto* model = std::get_if<SetupCommand::Model>(&args.command->value))
    return run_model(*model, paths);
  if (const auto* audio = std::get_if<SetupCommand::Audio>(&args.command->value))
    return setup::audio::setup_audio(paths.config_file, {audio->device, audio->apply, audio->test});
  return not_available();
}

}  // namespace kestrune::cli
