// The answers a user gives the guided runtime setup: the runtime and device menus (a choice, one
// past the end, or Escape), the GPU index and the native runtime directory (typed, or Escape),
// over a missing, an accelerated, an unparsable (read as the defaults) and an unreadable
// configuration. The first three bytes pick the
// menu answers and the configuration; the rest is the index line and the directory. An index is
// taken only when it is plain decimal digits that fit 32 bits; anything else fails with the
// index message. Escape and choices beyond a menu end the setup with no selection.
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup/flows/runtime_setup.hpp"

namespace {

using namespace kestrune;
using backend::Runtime;

// The runtime menu in its order, with the devices each one offers.
struct Row {
  Runtime runtime;
  std::vector<std::string_view> devices;
};
const std::array<Row, 5> kRows = {{
    {Runtime::Default, {"auto", "cpu"}},
    {Runtime::Openvino, {"auto", "cpu", "gpu", "npu"}},
    {Runtime::Cuda, {"auto", "gpu"}},
    {Runtime::Vulkan, {"auto", "gpu"}},
    {Runtime::Hip, {"auto", "gpu"}},
}};

// Configuration files written once: none, one on HIP with device 5, one that does not parse, and a
// directory in the file's place.
struct Configs {
  std::filesystem::path dir;
  std::array<std::string, 4> files;
  Configs() {
    // In TMPDIR, which a test run removes however the replay ends.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/runtime-answers-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    files = {(dir / "missing.toml").string(), (dir / "hip.toml").string(),
             (dir / "broken.toml").string(), dir.string()};
    std::ofstream(files[1]) << "[backend]\nruntime = \"hip\"\ndevice = \"gpu\"\ndevice_id = 5\n";
    std::ofstream(files[2]) << "[backend\n";
  }
  ~Configs() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// A menu answer from one byte: an item, one past the end, far beyond it, or Escape.
std::optional<size_t> menu_answer(std::uint8_t byte, size_t items) {
  switch (byte % (items + 3)) {
    case 0:
      return std::nullopt;
    case 1:
      return items;
    case 2:
      return SIZE_MAX;
    default:
      return byte % (items + 3) - 3;
  }
}

class Answers : public setup::wizard::SetupSelector {
 public:
  std::uint8_t runtime_byte = 0, device_byte = 0;
  bool escape_index = false, escape_directory = false;
  std::string index, directory;
  bool asked_index = false, asked_directory = false;
  Result<std::optional<size_t>> select(std::string_view title, std::string_view,
                                       const std::vector<setup::wizard::MenuItem>& items,
                                       size_t) override {
    return menu_answer(title == "Kestrune runtime" ? runtime_byte : device_byte, items.size());
  }
  Result<std::optional<std::string>> input(std::string_view title, std::string_view) override {
    if (title == "Accelerator device index") {
      asked_index = true;
      return escape_index ? std::nullopt : std::optional<std::string>(index);
    }
    asked_directory = true;
    return escape_directory ? std::nullopt : std::optional<std::string>(directory);
  }
};

// Plain decimal digits (a "+" may lead) that fit 32 bits.
std::optional<std::uint32_t> plain_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Configs configs;
  if (size < 3) return 0;
  Answers answers;
  answers.runtime_byte = data[0];
  answers.device_byte = data[1];
  answers.escape_index = (data[2] & 1) != 0;
  answers.escape_directory = (data[2] & 2) != 0;
  const size_t config = (data[2] >> 2) % configs.files.size();
  const std::string_view text(reinterpret_cast<const char*>(data) + 3, size - 3);
  const size_t newline = text.find('\n');
  answers.index = std::string(text.substr(0, newline));
  answers.directory =
      newline == std::string_view::npos ? "" : std::string(text.substr(newline + 1));

  setup::RuntimeSetupHooks hooks;
  hooks.pci_root = "/nonexistent/pci";
  hooks.inputs = runtime::ProcessInputs{};
  auto chosen = setup::choose_runtime(answers, configs.files[config], hooks);

  const std::optional<size_t> runtime_answer = menu_answer(answers.runtime_byte, kRows.size());
  if (config == 3) {
    if (chosen) __builtin_trap();
    return 0;
  }
  if (!runtime_answer || *runtime_answer >= kRows.size()) {
    if (!chosen || *chosen || answers.asked_index || answers.asked_directory) __builtin_trap();
    return 0;
  }
  const Row& row = kRows[*runtime_answer];
  const std::optional<size_t> device_answer = menu_answer(answers.device_byte, row.devices.size());
  if (!device_answer || *device_answer >= row.devices.size()) {
    if (!chosen || *chosen || answers.asked_index || answers.asked_directory) __builtin_trap();
    return 0;
  }
  const bool takes_index =
      row.runtime == Runtime::Cuda || row.runtime == Runtime::Vulkan || row.runtime == Runtime::Hip;
  if (answers.asked_index != takes_index) __builtin_trap();
  const std::optional<std::uint32_t> typed_index = plain_number(answers.index);
  if (!chosen) {
    if (!takes_index || answers.escape_index || answers.index.empty() || typed_index)
      __builtin_trap();
    if (chosen.error().outermost() != "accelerator device index must be a non-negative integer")
      __builtin_trap();
    return 0;
  }
  if ((takes_index && answers.escape_index) ||
      (answers.asked_directory && answers.escape_directory)) {
    if (*chosen) __builtin_trap();
    return 0;
  }
  if (!*chosen) __builtin_trap();
  const setup::RuntimeSelection& s = **chosen;
  if (s.runtime != row.runtime || s.device != row.devices[*device_answer]) __builtin_trap();
  if (takes_index) {
    const std::uint32_t fallback = config == 1 && row.runtime == Runtime::Hip ? 5 : 0;
    if (s.device_index != (answers.index.empty() ? fallback : typed_index)) __builtin_trap();
  } else if (s.device_index != 0u) {
    __builtin_trap();
  }
  const std::optional<std::string> typed = !answers.asked_directory || answers.directory.empty()
                                               ? std::nullopt
                                               : std::optional<std::string>(answers.directory);
  if (s.directory != typed) __builtin_trap();
  return 0;
}
