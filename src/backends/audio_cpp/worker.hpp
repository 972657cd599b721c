#pragma once
// The audio.cpp worker: the child process that alone opens the provider library, loads one model
// and one session, announces itself with a "ready" frame and answers requests until told to stop.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kestrune::audio_cpp {

// What the parent hands to the worker after --spec, as compact JSON in this key order.
struct WorkerSpec {
  std::string library;
  std::vector<std::string> library_dirs;  // for the child's LD_LIBRARY_PATH; unused by the worker
  std::string model;
  std::string backend;  // "cpu", "cuda", "vulkan", "hip"
  std::string family;   // "supertonic" or "kokoro"
  std::int32_t device = 0;
  std::int32_t threads = 0;
  std::string language;
  std::int32_t steps = 0;
  std::map<std::string, std::string> load_options;
  std::map<std::string, std::string> session_options;
  std::map<std::string, std::string> request_options;

  bool operator==(const WorkerSpec&) const = default;
};

// Fails with "path contains invalid UTF-8 characters" for a path that JSON cannot carry.
Result<std::string> encode_spec(const WorkerSpec& spec);
// All twelve keys required, repeated keys refused, unknown keys skipped.
Result<WorkerSpec> decode_spec(std::string_view text);

// The constants of one model family.
struct FamilyInfo {
  std::string_view family;           // as configured
  std::string_view provider_family;  // as the provider names it
  std::int32_t sample_rate;
  std::int32_t voices;
};
// Nothing for a family the worker does not serve.
const FamilyInfo* family_info(std::string_view family);

// The provider's voice id for a voice index of each family, or an error for one out of range.
Result<std::string_view> voice_name(std::string_view family, std::int32_t voice);
// The same as a function of the family's table alone (Kokoro's "af_alloy", Supertonic's "M1").
Result<std::string_view> engine_voice_id(const FamilyInfo& family, std::int32_t voice);
// The language tag of a Kokoro voice id, from its first byte.
Result<std::string_view> kokoro_language(std::string_view voice_id);

// Checks the shape of a provider result; returns the sample count.
Result<std::size_t> validate_audio_shape(const FamilyInfo& family, const float* samples,
                                         std::size_t count, std::int32_t sample_rate,
                                         std::int32_t channels);

// Turns core dumps off (not dumpable, RLIMIT_CORE 0); an error only when both calls fail.
Result<void> disable_core_dumps();

// The whole worker role: returns after answering Shutdown, or with the error that ended it.
// Standard output carries frames only: the worker keeps a private duplicate of it and points
// descriptor 1 at standard error before any native code is loaded.
Result<void> run_worker(std::string_view spec_text);

}  // namespace kestrune::audio_cpp
