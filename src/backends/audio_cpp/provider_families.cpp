/*
 * Finds the four registry functions in a loaded provider library by name, creates a registry,
 * reads every family name by index and releases the registry before anything is returned. A
 * missing symbol, a failed call, an oversized count, a null or non-UTF-8 name, or a required
 * family absent from the list gives an error. Otherwise the names are returned in registry order.
 */
#include "backends/audio_cpp/provider_families.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "base/text.hpp"

namespace kestrune::provider_families {

namespace {

using RegistryCreate = std::int32_t (*)(const char*, void**);
using RegistryFree = void (*)(void*);
using FamilyCount = std::size_t (*)(void*);
using FamilyName = std::int32_t (*)(void*, std::size_t, const char**);

// Looks up `name` and fails with `missing` as context when it is absent. The address is cast to
// the function pointer type F, so each alias must match its symbol.
template <typename F>
Result<F> resolve(const DynLib& library, const char* name, const char* missing) {
  void* address = TRY(library.symbol(name), missing);
  return reinterpret_cast<F>(address);
}

// Builds the list for the error message, e.g. {"a", "b"} becomes "a, b". An empty list gives an
// empty string.
std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> require(const DynLib& library,
                                         std::span<const std::string> required) {
  auto create = TRY(resolve<RegistryCreate>(library, "audiocpp_registry_create",
                                            "provider lacks registry creation"));
  auto release = TRY(
      resolve<RegistryFree>(library, "audiocpp_registry_free", "provider lacks registry cleanup"));
  auto count = TRY(resolve<FamilyCount>(library, "audiocpp_registry_family_count",
                                        "provider lacks model-family discovery"));
  auto family = TRY(resolve<FamilyName>(library, "audiocpp_registry_family",
                                        "provider lacks model-family discovery"));

  void* registry = nullptr;
  // A non-zero status and a null handle both count as failure.
  const std::int32_t status = create(nullptr, &registry);
  if (status != 0 || registry == nullptr) {
    // A handle that comes back with a failing status is still released.
    if (registry) release(registry);
    return fail(fmt::format("audio.cpp registry creation failed ({})", status));
  }

  // The listing runs in a lambda so that every early return still reaches the single release
  // below.
  auto listed = [&]() -> Result<std::vector<std::string>> {
    const std::size_t n = count(registry);
    // The count is capped before reserve, so a bogus count cannot ask for a huge allocation.
    if (n > max_families)
      return fail(fmt::format("audio.cpp registry exceeds {} model families", max_families));
    std::vector<std::string> names;
    names.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const char* name = nullptr;
      if (family(registry, i, &name) != 0 || name == nullptr)
        return fail(fmt::format("audio.cpp family discovery failed at index {}", i));
      // The name is read up to its first NUL and copied into the vector, so nothing points into
      // provider memory after release.
      std::string_view bytes(name);
      if (!text::is_valid_utf8(bytes))
        return fail(Error("invalid utf-8 sequence").context("invalid provider family name"));
      names.emplace_back(bytes);
    }
    return names;
  }();
  release(registry);
  // The registry is already released here, so a listing error is returned only after cleanup.
  if (!listed) return listed;

  // Each required name must match exactly. The first missing one fails and reports the whole list,
  // e.g. requiring "kokoro_tts" from {"supertonic"} reports "registered: supertonic".
  for (const std::string& wanted : required)
    if (std::ranges::find(*listed, wanted) == listed->end())
      return fail(fmt::format(
          "audio.cpp provider is missing required model family {}; install a provider built "
          "with that family (registered: {})",
          wanted, join(*listed)));
  return listed;
}

}  // namespace kestrune::provider_families
