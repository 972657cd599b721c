#include "setup/flows/full_setup.hpp"

namespace kestrune::setup {

Result<void> setup_all(const std::string&, const paths::AppPaths&, const std::string&,
                       const std::optional<std::filesystem::path>&,
                       const std::optional<std::string>&, model::ProgressFormat,
                       const FullSetupHooks&) {
  return fail("setup is not available yet");
}

Result<void> setup_all_with_config_and_preparer(config::Config, const std::string&,
                                                const paths::AppPaths&, const std::string&,
                                                std::int32_t, const std::optional<std::string>&,
                                                const FullSetupHooks&) {
  return fail("setup is not available yet");
}

Result<void> print_setup_complete(const std::filesystem::path&, const std::string&,
                                  const paths::AppPaths&, const std::string&, bool, bool, bool) {
  return fail("setup is not available yet");
}

}  // namespace kestrune::setup
