#pragma once
// The [backend] table: which synthesis backend runs, on which runtime family and device, with
// how many threads, what happens when it cannot start, where its native libraries are and which
// options it is handed. Readers check key names and types; `validate_shape` checks ranges,
// option syntax and that the device suits the runtime.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/toml.hpp"

namespace kestrune::backend {

enum class Runtime { Default, Openvino, Cuda, Vulkan, Hip };
enum class Fallback { Error, Cpu };

// "default", "openvino", "cuda", "vulkan", "hip": the names in files and JSON.
std::string_view name(Runtime runtime);
// "Default", "Openvino", ...: the names in messages.
std::string_view message_name(Runtime runtime);
// "error", "cpu".
std::string_view name(Fallback fallback);
// Exact, case-sensitive reading of those names.
std::optional<Runtime> runtime_from_name(std::string_view name);
std::optional<Fallback> fallback_from_name(std::string_view name);

// The shape errors of a backend table. Converts to the program's Error, whose only message is
// `message()`.
struct BackendError {
  enum class Kind {
    InvalidThreads,
    InvalidDevice,
    InvalidDeviceId,
    InvalidOptionKey,
    InvalidOptionValue
  };
  Kind kind = Kind::InvalidThreads;
  Runtime runtime = Runtime::Default;  // InvalidDevice
  std::string device;                  // InvalidDevice: exactly as the caller passed it
  std::string key;                     // InvalidOptionKey, InvalidOptionValue

  static BackendError invalid_threads() {
    return make(Kind::InvalidThreads, Runtime::Default, "", "");
  }
  static BackendError invalid_device(Runtime r, std::string_view device) {
    return make(Kind::InvalidDevice, r, device, "");
  }
  static BackendError invalid_device_id() {
    return make(Kind::InvalidDeviceId, Runtime::Default, "", "");
  }
  static BackendError invalid_option_key(std::string_view key) {
    return make(Kind::InvalidOptionKey, Runtime::Default, "", key);
  }
  static BackendError invalid_option_value(std::string_view key) {
    return make(Kind::InvalidOptionValue, Runtime::Default, "", key);
  }

  std::string message() const;
  operator Error() const { return Error(message()); }
  friend bool operator==(const BackendError&, const BackendError&) = default;

 private:
  static BackendError make(Kind k, Runtime r, std::string_view device, std::string_view key) {
    BackendError e;
    e.kind = k;
    e.runtime = r;
    e.device = std::string(device);
    e.key = std::string(key);
    return e;
  }
};

// The backend kinds. Their word in backend.kind is the only place a kind is spelled; what each
// kind means for the rest of the program is the engine's table of kinds.
enum class Kind { AudioCpp, Supertonic, KokoroGenai };

// Indexed by Kind.
inline constexpr std::array<std::string_view, 3> kKindWords = {"audiocpp", "supertonic",
                                                               "kokoro-genai"};

// The kind a backend.kind word names, compared byte for byte; none for any other word.
std::optional<Kind> parse_kind(std::string_view word);
constexpr std::string_view kind_word(Kind kind) {
  return kKindWords[static_cast<std::size_t>(kind)];
}
// Whether a kind runs only on the runtime "openvino", where the CPU is one of its devices.
constexpr bool runs_on_openvino(Kind kind) { return kind != Kind::AudioCpp; }

// The device in canonical lower case ("cpu", "gpu", "npu", "auto") when, trimmed of white space
// and ignoring ASCII case, it is one the runtime accepts; otherwise InvalidDevice.
std::expected<std::string, BackendError> canonical_device(Runtime runtime, std::string_view device);

// Whether a device name a runtime lists satisfies the requested one (both upper case): the same
// name, or the name followed by "." and more, as runtimes number the devices of one kind
// ("GPU.0" satisfies "GPU").
bool device_satisfies(std::string_view listed, std::string_view wanted);

struct BackendConfig {
  std::string kind = std::string(kind_word(Kind::AudioCpp));
  Runtime runtime = Runtime::Default;
  std::string device = "auto";
  std::uint16_t threads = 2;  // valid 1..=64
  Fallback fallback = Fallback::Error;
  std::uint32_t device_id = 0;  // non-zero only with cuda, vulkan, hip
  std::vector<std::string> library_dirs;
  std::optional<std::string> library;
  std::optional<std::string> openvino_library;
  std::optional<std::string> openvino_plugins;
  std::map<std::string, std::string> options;

  // The default table (a default-constructed record).
  static BackendConfig defaults() { return BackendConfig{}; }

  std::expected<std::string, BackendError> canonical_device() const;
  // The first shape error: threads, then device_id, then options in key order (key before
  // value), then the device.
  std::expected<void, BackendError> validate_shape() const;

  // The key lines of [backend] (without its header) and the entries of [backend.options].
  // Fails with "path contains invalid UTF-8 characters".
  Result<std::string> toml_keys() const;
  std::string toml_options() const;
  static toml::Mapped<BackendConfig> from_toml(const toml::Value& value);

  // The object with the eleven members in declaration order; sort its keys for the value form.
  Result<json::Value> to_json_value() const;
  Result<std::string> to_json() const;  // compact text
  static Result<BackendConfig> from_json(const json::Value& value);
  static Result<BackendConfig> from_json_text(std::string_view text);

  friend bool operator==(const BackendConfig&, const BackendConfig&) = default;
};

}  // namespace kestrune::backend

namespace kestrune::json {
template <>
struct Convert<backend::BackendConfig> {
  static Result<backend::BackendConfig> from(const Value& v) {
    return backend::BackendConfig::from_json(v);
  }
};
}  // namespace kestrune::json
