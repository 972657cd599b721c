/*
 * Loads the audio.cpp provider library into an Api table of typed entry points and wraps its
 * status and option conventions. Api::load opens the library, resolves each named entry point into
 * its slot, and only then calls audiocpp_abi_version to check the interface version. Later
 * provider calls report non-zero statuses through Api::check, which fetches the provider's last
 * error text, and create_option_map builds an option handle from a string map for calls that take
 * one.
 */
#include "backends/audio_cpp/provider.hpp"

#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "base/text.hpp"

namespace kestrune::audio_cpp {

Result<void*> load_symbol(const DynLib& library, const char* name) {
  return TRY(library.symbol(name), fmt::format("resolve native symbol {}", name));
}

Result<void> validate_abi(std::uint32_t version) {
  // Example: 0x000102 splits into major 0, minor 1, patch 2 and is accepted; 0x000005 (minor 0)
  // and 0x010000 (major 1) are refused. Patch is only reported, never checked.
  std::uint32_t major = version >> 16;
  std::uint32_t minor = (version >> 8) & 0xff;
  std::uint32_t patch = version & 0xff;
  if (major == 0 && minor >= 1) return {};
  return fail(fmt::format(
      "audio.cpp ABI {}.{}.{} is incompatible; expected {}.{} or newer with the same major", major,
      minor, patch, 0, 1));
}

Result<Api> Api::load(const std::string& path) {
  Api api;
  api.library = TRY(DynLib::open(path), fmt::format("load audio.cpp provider {}", path));
  // Every entry point is resolved before the first is called, so a library that lacks one is
  // refused without running any of its code.
  auto resolve = [&]<typename F>(F& slot, const char* name) -> Result<void> {
    void* address = TRY(load_symbol(api.library, name));
    slot = reinterpret_cast<F>(address);
    return {};
  };
  TRY(resolve(api.abi_version, "audiocpp_abi_version"));
  TRY(resolve(api.last_error, "audiocpp_last_error"));
  TRY(resolve(api.options_create, "audiocpp_options_create"));
  TRY(resolve(api.options_set, "audiocpp_options_set"));
  TRY(resolve(api.options_free, "audiocpp_options_free"));
  TRY(resolve(api.registry_create, "audiocpp_registry_create"));
  TRY(resolve(api.registry_free, "audiocpp_registry_free"));
  TRY(resolve(api.model_load, "audiocpp_model_load"));
  TRY(resolve(api.model_free, "audiocpp_model_free"));
  TRY(resolve(api.model_supports, "audiocpp_model_supports"));
  TRY(resolve(api.session_create, "audiocpp_session_create"));
  TRY(resolve(api.session_free, "audiocpp_session_free"));
  TRY(resolve(api.session_run, "audiocpp_session_run"));
  TRY(resolve(api.request_create, "audiocpp_request_create"));
  TRY(resolve(api.request_free, "audiocpp_request_free"));
  TRY(resolve(api.request_set_text, "audiocpp_request_set_text"));
  TRY(resolve(api.request_set_voice_id, "audiocpp_request_set_voice_id"));
  TRY(resolve(api.request_set_speaking_rate, "audiocpp_request_set_speaking_rate"));
  TRY(resolve(api.request_set_option, "audiocpp_request_set_option"));
  TRY(resolve(api.result_audio, "audiocpp_result_audio"));
  TRY(resolve(api.result_free, "audiocpp_result_free"));
  // The version call is the first call into provider code, made only once every slot is filled.
  TRY(validate_abi(api.abi_version()));
  return api;
}

Result<void> Api::check(std::int32_t status, std::string_view operation) const {
  if (status == 0) return {};
  // The detail is read right after the failing status; when the provider returns null, a fixed
  // message is used instead.
  const char* detail = last_error();
  std::string text = detail ? text::lossy_utf8(detail) : "provider returned no error detail";
  return fail(fmt::format("audio.cpp {} failed ({}): {}", operation, status, text));
}

Result<void*> create_option_map(const Api& api, const std::map<std::string, std::string>& entries,
                                std::string_view scope) {
  // An empty map returns nullptr without calling options_create.
  if (entries.empty()) return nullptr;
  // Checked in full before the provider sees anything.
  for (const auto& [key, value] : entries) {
    // c_str() would cut a key or value at an embedded NUL, so such entries are refused before any
    // provider call.
    if (key.find('\0') != std::string::npos)
      return fail("audio.cpp option name contains a NUL byte");
    if (value.find('\0') != std::string::npos)
      return fail("audio.cpp option value contains a NUL byte");
  }
  void* options = api.options_create();
  if (!options)
    return fail(fmt::format("audio.cpp {} option-map creation returned a null handle", scope));
  for (const auto& [key, value] : entries) {
    auto checked = api.check(api.options_set(options, key.c_str(), value.c_str()),
                             fmt::format("{} option configuration", scope));
    // check() runs before options_free, so the provider's error detail is captured before the
    // partly filled object is released.
    if (!checked) {
      api.options_free(options);
      return fail(std::move(checked).error());
    }
  }
  // On success the handle belongs to the caller.
  return options;
}

}  // namespace kestrune::audio_cpp
