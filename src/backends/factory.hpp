#pragma once
// The one place that knows every backend: the engine is given this builder by its callers.
#include <memory>

#include "base/error.hpp"
#include "config/backend.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "engine/backend.hpp"

namespace kestrune::backends {

// Builds the backend of the configuration's kind on the given runtime; a kind word this program
// does not know fails with "unsupported TTS backend <kind quoted>".
Result<std::unique_ptr<engine::TtsBackend>> build_backend(const config::Config& config,
                                                          const paths::AppPaths& paths,
                                                          backend::Runtime runtime);

}  // namespace kestrune::backends
