#include "setup/flows/runtime_candidate.hpp"

namespace kestrune::setup {

Result<config::Config> runtime_configuration_candidate(const std::string&, backend::Runtime,
                                                       const std::string&,
                                                       std::optional<std::uint32_t>,
                                                       const std::optional<std::string>&,
                                                       const runtime::ProcessInputs&) {
  return kestrune::fail("setup is not available yet");
}

Result<void> apply_runtime_directory(backend::BackendConfig&, const std::string&,
                                     const std::string&) {
  return kestrune::fail("setup is not available yet");
}

Result<std::filesystem::path> find_runtime_file(const std::vector<std::filesystem::path>&,
                                                std::string_view, const std::filesystem::path&) {
  return kestrune::fail("setup is not available yet");
}

bool directory_contains_shared_libraries(const std::filesystem::path&) { return false; }

std::string setup_path_list(const std::vector<std::filesystem::path>&) { return "none"; }

}  // namespace kestrune::setup
