#pragma once
// Which speech-relevant accelerators this machine has, read from the kernel's PCI device
// directory, and which runtime and device setup should propose given the providers installed.
// Nothing here loads a library or starts a process: it is a read-only look at a few small files.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "config/backend.hpp"
#include "config/config.hpp"
#include "runtime/discovery.hpp"

namespace kestrune::hardware {

// The PCI directory of the running system.
inline constexpr std::string_view pci_devices_root = "/sys/bus/pci/devices";

// One PCI device that has at least one capability.
struct HardwareDevice {
  std::string address;       // the device directory's name (lossy UTF-8)
  std::string vendor;        // the vendor file, trimmed and lower-cased, as read ("0x10de")
  std::string device_class;  // the class file, likewise
  std::optional<std::string> driver;
  // In the order added: "cuda", "intel-npu", "intel-gpu", "vulkan-candidate".
  std::vector<std::string> capabilities;

  bool operator==(const HardwareDevice&) const = default;
};

struct HardwareReport {
  bool cuda_gpu = false;
  bool intel_npu = false;
  bool intel_gpu = false;
  bool vulkan_candidate = false;
  std::vector<HardwareDevice> devices;  // sorted by address, byte-wise
  std::vector<std::string> errors;      // in the order met

  bool operator==(const HardwareReport&) const = default;
};

// Which runtime providers are installed.
struct ProviderAvailability {
  bool packaged_cpu = false;
  bool cuda = false;
  bool openvino = false;
  bool vulkan = false;

  bool operator==(const ProviderAvailability&) const = default;
};

struct Recommendation {
  backend::Runtime runtime = backend::Runtime::Default;
  std::string device;
  std::string label;
  bool hardware_detected = false;
  bool provider_detected = false;
  bool ready = false;  // never true: applying the choice still runs the proofs
  std::string detail;

  bool operator==(const Recommendation&) const = default;
};

// The report of this machine.
HardwareReport detect();
// The scan below `root`; never fails, problems go into `errors`.
HardwareReport detect_at(const std::filesystem::path& root);

// The file's text, trimmed of white space and ASCII-lower-cased; a read failure is the operating
// system's error alone.
Result<std::string> read_trimmed(const std::filesystem::path& path);

// A PCI identifier as a number: white space trimmed, every leading "0x" removed, then an
// optional "+" and one or more hexadecimal digits that fit 32 bits. Nothing otherwise (the C
// library's parsers would also take a "-" or inner blanks).
std::optional<std::uint32_t> parse_hex(std::string_view text);

ProviderAvailability provider_availability(const config::Config& config,
                                           const runtime::LibraryPathReport& report);

Recommendation recommend(const HardwareReport& report, const ProviderAvailability& availability);

// Generic JSON values, members in ascending byte order of their keys, absent values as null.
json::Value to_value(const HardwareDevice& device);
json::Value to_value(const HardwareReport& report);
json::Value to_value(const Recommendation& recommendation);

}  // namespace kestrune::hardware
