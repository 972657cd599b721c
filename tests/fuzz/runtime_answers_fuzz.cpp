// The answers a user types into the guided runtime setup: the GPU index and the native runtime
// directory (first line and the rest). An index is taken only when it is plain decimal digits;
// anything else fails with the index message, and the directory comes back as typed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup/flows/runtime_setup.hpp"

namespace {

using namespace kestrune;

class Answers : public setup::wizard::SetupSelector {
 public:
  std::string index;
  std::string directory;
  Result<std::optional<size_t>> select(std::string_view title, std::string_view,
                                       const std::vector<setup::wizard::MenuItem>&,
                                       size_t) override {
    // audio.cpp · CUDA, then its first device.
    return std::optional<size_t>(title == "Kestrune runtime" ? 2 : 0);
  }
  Result<std::optional<std::string>> input(std::string_view title, std::string_view) override {
    return std::optional<std::string>(title == "Accelerator device index" ? index : directory);
  }
};

bool plain_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t newline = text.find('\n');
  Answers answers;
  answers.index = std::string(text.substr(0, newline));
  answers.directory =
      newline == std::string_view::npos ? "" : std::string(text.substr(newline + 1));

  setup::RuntimeSetupHooks hooks;
  hooks.pci_root = "/nonexistent/pci";
  hooks.inputs = runtime::ProcessInputs{};
  auto chosen = setup::choose_runtime(answers, "/nonexistent/config.toml", hooks);
  if (!chosen) {
    if (answers.index.empty() || (plain_number(answers.index) && answers.index.size() < 10))
      __builtin_trap();
    if (chosen.error().outermost() != "accelerator device index must be a non-negative integer")
      __builtin_trap();
    return 0;
  }
  if (!*chosen || (!plain_number(answers.index) && !answers.index.empty())) __builtin_trap();
  const setup::RuntimeSelection& s = **chosen;
  if (s.runtime != backend::Runtime::Cuda || s.device != "auto") __builtin_trap();
  if (answers.index.empty() && s.device_index != 0u) __builtin_trap();
  const std::optional<std::string> typed =
      answers.directory.empty() ? std::nullopt : std::optional<std::string>(answers.directory);
  if (s.directory != typed) __builtin_trap();
  return 0;
}
