#include "setup/flows/runtime_setup.hpp"

namespace kestrune::setup {

Result<std::optional<RuntimeSelection>> choose_runtime(wizard::SetupSelector&, const std::string&,
                                                       const RuntimeSetupHooks&) {
  return kestrune::fail("setup is not available yet");
}

Result<void> guided_runtime(wizard::SetupSelector&, const std::string&, const paths::AppPaths&,
                            const RuntimeSetupHooks&) {
  return kestrune::fail("setup is not available yet");
}

Result<void> apply_runtime_selection(const std::string&, const paths::AppPaths&,
                                     const RuntimeSelection&, bool, const RuntimeSetupHooks&) {
  return kestrune::fail("setup is not available yet");
}

Result<void> prepare_npu_for_runtime_selection(const config::Config&, const paths::AppPaths&, bool,
                                               const RuntimeSetupHooks&) {
  return kestrune::fail("setup is not available yet");
}

}  // namespace kestrune::setup
