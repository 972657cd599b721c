/*
 * Finds accelerators among PCI devices, works out which runtimes have a provider, and picks one
 * runtime and device to recommend. detect_at reads each device's vendor, class and driver entries
 * relative to the open device directory, turns them into capability words and folds those into the
 * report's flags, recording errors and going on instead of stopping. provider_availability weighs
 * the configured runtime against where the audiocpp library was found, and recommend walks a fixed
 * candidate list in priority order before falling back to the CPU. The to_value functions give
 * each result as a JSON object with sorted keys.
 */
#include "hardware/hardware.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

#include "base/fd.hpp"
#include "base/text.hpp"

namespace kestrune::hardware {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t nvidia_vendor = 0x10de;
constexpr std::uint32_t intel_vendor = 0x8086;
constexpr std::uint32_t display_controller = 0x03;
constexpr std::uint32_t processing_accelerator = 0x12;
constexpr std::string_view intel_npu_driver = "intel_vpu";
constexpr std::array<std::string_view, 2> intel_gpu_drivers = {"i915", "xe"};

// The capability words a device can carry; each flag in the report is set from the presence of one
// of them.
constexpr std::string_view cap_cuda = "cuda";
constexpr std::string_view cap_intel_npu = "intel-npu";
constexpr std::string_view cap_intel_gpu = "intel-gpu";
constexpr std::string_view cap_vulkan = "vulkan-candidate";

// The last component of a link target, as a path library would name it: none for "/", "" or a
// target ending in "..".
std::optional<std::string> last_component(std::string target) {
  // Trailing slashes and "/." pairs are stripped until neither remains: "../drivers/i915/./"
  // becomes "../drivers/i915", whose last component is "i915"; a lone "/" names nothing.
  for (;;) {
    while (target.size() > 1 && target.back() == '/') target.pop_back();
    if (target.size() >= 2 && target.ends_with("/.")) {
      target.resize(target.size() - 2);
      continue;
    }
    break;
  }
  if (target.empty() || target == "/" || target == ".") return std::nullopt;
  auto slash = target.rfind('/');
  std::string last = slash == std::string::npos ? target : target.substr(slash + 1);
  // A target such as "drivers/.." ends in "..", which names no driver.
  if (last.empty() || last == "..") return std::nullopt;
  return text::lossy_utf8(last);
}

// The whole of a small file below `dir`, by name: one lookup instead of a walk of the full path.
Result<std::string> read_at(int dir, const char* name) {
  int fd;
  do {
    // The open is retried when a signal interrupts it.
    fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::last_os());
  Fd file(fd);
  // sysfs hands an attribute over whole in the first read, but the tree may be another (FUSE, a
  // test's files) that hands it over in pieces: only the end of the file ends it.
  return read_all(file.get());
}

Result<std::string> read_trimmed_at(int dir, const char* name) {
  std::string contents = TRY(read_at(dir, name));
  // Lowercasing turns "0X030000\n" into "0x030000", whose prefix parse_hex strips.
  return text::to_ascii_lower(text::trim(contents));
}

// The driver named by `driver` below `dir`: the target's name of a link, else the trimmed
// contents of a regular file, else none. Unreadable driver information means none.
std::optional<std::string> read_driver(int dir, const char* driver) {
  char target[PATH_MAX + 1];
  ssize_t n = ::readlinkat(dir, driver, target, sizeof target);
  // EINVAL means the entry exists but is not a link, so it is tried as a regular file; a link
  // whose target has no usable last component is tried the same way.
  if (n >= 0) {
    if (auto name = last_component(std::string(target, static_cast<std::size_t>(n)))) return name;
  } else if (errno != EINVAL) {
    return std::nullopt;  // no driver entry at all
  }
  struct stat st {};
  // fstatat with no flags follows a link, so a link to a regular file is read through.
  if (::fstatat(dir, driver, &st, 0) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto contents = read_at(dir, driver);
  if (!contents) return std::nullopt;
  std::string name = text::lossy_utf8(text::trim(*contents));
  if (name.empty()) return std::nullopt;
  return name;
}

// Compares whole components, not text: "/opt/app/lib2/x.so" is not under "/opt/app/lib", while
// "/opt/app/lib/x.so" is, with or without a trailing separator on the directory.
bool path_under(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

}  // namespace

Result<std::string> read_trimmed(const fs::path& path) {
  return read_trimmed_at(AT_FDCWD, path.c_str());
}

std::optional<std::uint32_t> parse_hex(std::string_view input) {
  std::string_view s = text::trim(input);
  while (s.starts_with("0x")) s.remove_prefix(2);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    value = value * 16 + digit;
    // Checking after every digit keeps the 64-bit accumulator from overflowing: nine significant
    // hex digits, like "100000000", give none.
    if (value > 0xffffffffu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

HardwareReport detect() { return detect_at(fs::path(pci_devices_root)); }

HardwareReport detect_at(const fs::path& root) {
  HardwareReport report;
  DIR* dir = ::opendir(root.c_str());
  // An unreadable root gives a report with one error, no devices and every flag false.
  if (!dir) {
    report.errors.push_back(fmt::format("inspect PCI devices at {}: {}",
                                        runtime::display_path(root), Error::last_os().render()));
    return report;
  }
  for (;;) {
    // errno is cleared because readdir returns null both at the end and on failure, and only errno
    // tells them apart.
    errno = 0;
    dirent* ent = ::readdir(dir);
    if (!ent) {
      if (errno != 0)
        report.errors.push_back(fmt::format("inspect PCI entry: {}", Error::last_os().render()));
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    const fs::path entry = root / std::string(name);

    // Files are looked up relative to the open PCI directory, one component walk each.
    const std::string vendor_name = std::string(name) + "/vendor";
    const std::string class_name = std::string(name) + "/class";
    const std::string driver_name = std::string(name) + "/driver";
    auto vendor = read_trimmed_at(::dirfd(dir), vendor_name.c_str());
    // When vendor fails, klass takes the same failed result, so the device gets one error naming
    // the vendor read.
    auto klass = vendor ? read_trimmed_at(::dirfd(dir), class_name.c_str()) : vendor;
    if (!vendor || !klass) {
      const Error& e = !vendor ? vendor.error() : klass.error();
      report.errors.push_back(
          fmt::format("inspect PCI device {}: {}", runtime::display_path(entry), e.render()));
      continue;
    }
    auto vendor_id = parse_hex(*vendor);
    auto class_id = parse_hex(*klass);
    // Ids that do not parse skip the device without an error.
    if (!vendor_id || !class_id) continue;
    std::optional<std::string> driver = read_driver(::dirfd(dir), driver_name.c_str());
    // Class "0x030000" parses to 0x30000, whose bits 16 to 23 give base class 0x03.
    const std::uint32_t base_class = (*class_id >> 16) & 0xff;

    std::vector<std::string> caps;
    if (*vendor_id == nvidia_vendor && base_class == display_controller)
      caps.emplace_back(cap_cuda);
    bool stop = false;
    // An Intel processing accelerator never reaches the GPU or Vulkan checks; without the
    // intel_vpu driver it gets no capability and is left out.
    if (*vendor_id == intel_vendor && base_class == processing_accelerator) {
      if (driver == intel_npu_driver) caps.emplace_back(cap_intel_npu);
      stop = true;
    }
    if (!stop) {
      if (*vendor_id == intel_vendor && base_class == display_controller && driver &&
          std::ranges::find(intel_gpu_drivers, *driver) != intel_gpu_drivers.end())
        caps.emplace_back(cap_intel_gpu);
      // Any display controller with a driver is a Vulkan candidate, so one device can carry two
      // words: an Intel one on i915 gets intel-gpu and vulkan-candidate, and an NVIDIA one with a
      // driver gets cuda and vulkan-candidate.
      if (base_class == display_controller && driver) caps.emplace_back(cap_vulkan);
    }
    // Devices with no capability appear neither in devices nor in the flags.
    if (caps.empty()) continue;

    auto has = [&](std::string_view c) { return std::ranges::find(caps, c) != caps.end(); };
    report.cuda_gpu |= has(cap_cuda);
    report.intel_npu |= has(cap_intel_npu);
    report.intel_gpu |= has(cap_intel_gpu);
    report.vulkan_candidate |= has(cap_vulkan);
    report.devices.push_back(HardwareDevice{text::lossy_utf8(name), std::move(*vendor),
                                            std::move(*klass), std::move(driver), std::move(caps)});
  }
  ::closedir(dir);
  // readdir gives no order, so devices are sorted by address; the sort is stable so equal
  // addresses keep their scan order.
  std::ranges::stable_sort(report.devices, {}, &HardwareDevice::address);
  return report;
}

ProviderAvailability provider_availability(const config::Config& config,
                                           const runtime::LibraryPathReport& report) {
  const auto& located = report.audiocpp_library;
  const backend::Runtime configured = config.backend.runtime;
  bool external = false;
  // The located library counts as external when the configuration names a library and a runtime
  // other than Default, or, without a configured library, when it lies under none of the package
  // library directories.
  if (located) {
    if (config.backend.library)
      external = configured != backend::Runtime::Default;
    else
      external = std::ranges::none_of(report.package_library_dirs, [&](const fs::path& dir) {
        return path_under(*located, dir);
      });
  }
  ProviderAvailability out;
  // A versioned libaudiocpp.so in a package directory is enough for the packaged CPU provider;
  // otherwise only a located, non-external library on the Default runtime is.
  if (runtime::find_versioned_library(report.package_library_dirs, "libaudiocpp.so"))
    out.packaged_cpu = true;
  else
    out.packaged_cpu = located && configured == backend::Runtime::Default && !external;
  // An external library counts as a provider for both CUDA and Vulkan, whichever of the two is
  // configured.
  out.cuda = located && (configured == backend::Runtime::Cuda || external);
  auto openvino = report.runtime_loadable.find("openvino");
  // A runtime missing from runtime_loadable counts as not available.
  out.openvino = openvino != report.runtime_loadable.end() && openvino->second;
  out.vulkan = located && (configured == backend::Runtime::Vulkan || external);
  return out;
}

Recommendation recommend(const HardwareReport& report, const ProviderAvailability& availability) {
  struct Candidate {
    const char* device;
    bool hardware;
    bool provider;
    backend::Runtime runtime;
    const char* label;
  };
  // The order is the priority: CUDA, then the Intel NPU, the Intel GPU and Vulkan.
  const std::array<Candidate, 4> candidates = {{
      {"gpu", report.cuda_gpu, availability.cuda, backend::Runtime::Cuda,
       "NVIDIA GPU through CUDA"},
      {"npu", report.intel_npu, availability.openvino, backend::Runtime::Openvino,
       "Intel NPU through OpenVINO"},
      {"gpu", report.intel_gpu, availability.openvino, backend::Runtime::Openvino,
       "Intel GPU through OpenVINO"},
      {"gpu", report.vulkan_candidate, availability.vulkan, backend::Runtime::Vulkan,
       "GPU candidate through Vulkan"},
  }};
  const char* cpu_label = "packaged CPU provider";
  // Every recommendation made here has ready false.
  auto make = [](backend::Runtime runtime, std::string device, std::string label, bool hardware,
                 bool provider, std::string detail) {
    return Recommendation{runtime, std::move(device), std::move(label), hardware, provider,
                          false,   std::move(detail)};
  };
  // The first candidate with both hardware and a provider wins: a CUDA GPU without a CUDA provider
  // beside an NPU with OpenVINO yields the NPU.
  for (const Candidate& c : candidates)
    if (c.hardware && c.provider)
      return make(c.runtime, c.device, c.label, true, true,
                  fmt::format("Recommended for detected hardware: {}; provider detected, Apply "
                              "still runs the isolated and model-backed proof",
                              c.label));
  // The first detected candidate, provider or not, shapes the CPU wording and is the last resort.
  const Candidate* detected = nullptr;
  for (const Candidate& c : candidates)
    if (c.hardware) {
      detected = &c;
      break;
    }
  // A packaged CPU provider is preferred over detected hardware that lacks a provider.
  if (availability.packaged_cpu)
    return make(backend::Runtime::Default, "cpu", cpu_label, false, true,
                detected
                    ? "Detected accelerator providers are incomplete; recommended available "
                      "fallback: packaged CPU provider. Apply still runs the model-backed proof"
                    : "Recommended portable fallback: packaged CPU provider; Apply still runs "
                      "the model-backed proof");
  // Without a packaged CPU provider, detected hardware is recommended with provider_detected
  // false.
  if (detected)
    return make(detected->runtime, detected->device, detected->label, true, false,
                fmt::format("Recommended for detected hardware: {}; a complete external provider "
                            "is still required",
                            detected->label));
  return make(backend::Runtime::Default, "cpu", cpu_label, false, false,
              "Recommended portable fallback: CPU; install the packaged provider before Apply");
}

json::Value to_value(const HardwareDevice& device) {
  json::Value v = json::Value::object({
      {"address", device.address},
      {"capabilities", json::Value::array_of(device.capabilities)},
      {"class", device.device_class},
      {"driver", json::Value(device.driver)},
      {"vendor", device.vendor},
  });
  // Keys are sorted after building, so the output order does not rest on the order written here.
  v.sort_keys();
  return v;
}

json::Value to_value(const HardwareReport& report) {
  json::Value devices = json::Value::array();
  for (const HardwareDevice& d : report.devices) devices.push_back(to_value(d));
  json::Value v = json::Value::object({
      {"cuda_gpu", report.cuda_gpu},
      {"devices", std::move(devices)},
      {"errors", json::Value::array_of(report.errors)},
      {"intel_gpu", report.intel_gpu},
      {"intel_npu", report.intel_npu},
      {"vulkan_candidate", report.vulkan_candidate},
  });
  v.sort_keys();
  return v;
}

json::Value to_value(const Recommendation& r) {
  // The runtime is written as its configuration word through backend::name.
  json::Value v = json::Value::object({
      {"detail", r.detail},
      {"device", r.device},
      {"hardware_detected", r.hardware_detected},
      {"label", r.label},
      {"provider_detected", r.provider_detected},
      {"ready", r.ready},
      {"runtime", backend::name(r.runtime)},
  });
  v.sort_keys();
  return v;
}

}  // namespace kestrune::hardware
