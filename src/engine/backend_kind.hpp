#pragma once
// The backend kinds this program knows and what the rest of the program needs to know about each.
// Every question about a kind is answered here; nothing else compares kind words.
#include <array>
#include <optional>
#include <string_view>

namespace kestrune::engine {

enum class BackendKind { AudioCpp, Supertonic, KokoroGenai };

struct BackendTraits {
  BackendKind kind;
  // The word of backend.kind in the configuration.
  std::string_view name;
  // The word its backend reports as its kind once built, which status and reports show.
  std::string_view reported;
  // Runs only on the runtime "openvino", where the CPU is one of its devices.
  bool runs_on_openvino;
  // Its native libraries load only in child processes that get their own loader path, so the
  // processes that start them never need to be re-executed with one.
  bool native_in_children;
  // The daemon serves requests with it.
  bool daemon_serves;
  // The provider status names for it; empty: the provider of the effective runtime.
  std::string_view placement_provider;
  // The sentence status gives as evidence that the backend runs where it was asked to.
  std::string_view placement_evidence;
};

inline constexpr std::array<BackendTraits, 3> kBackendKinds = {{
    {BackendKind::AudioCpp, "audiocpp", "audiocpp", false, true, true, "",
     "audio.cpp accepted the requested backend while creating the model session"},
    {BackendKind::Supertonic, "supertonic", "openvino", true, false, true, "openvino",
     "OpenVINO execution devices were validated during graph compilation"},
    {BackendKind::KokoroGenai, "kokoro-genai", "kokoro-genai", true, true, false, "openvino",
     "OpenVINO GenAI initialized Kokoro on the explicitly requested device"},
}};

// The kind a configuration word names, compared byte for byte; none for any other word.
std::optional<BackendKind> parse_backend_kind(std::string_view word);

// The configuration word of a kind.
std::string_view name(BackendKind kind);

const BackendTraits& traits(BackendKind kind);
// The traits of the kind a configuration word names; null for a word no kind has.
const BackendTraits* traits_of(std::string_view configured);
// The traits of the kind whose backend reports `reported`; null for a word no backend reports.
const BackendTraits* reported_traits(std::string_view reported);

}  // namespace kestrune::engine
