// The builder that knows every backend, seen through the engine that calls it.
#include "backends/factory.hpp"

#include <gtest/gtest.h>

#include "engine/engine.hpp"
#include "support/harness.hpp"

namespace kestrune::backends {
namespace {

using testing::TempDir;

// Each config goes through Engine::load with build_backend, and its refusal comes back as the
// rendered message. Kind names are matched exactly, so a capital letter or a trailing space is
// unsupported. supertonic and kokoro-genai need runtime openvino. kokoro-genai on openvino with
// cpu still fails on the model check, since this config names no model.
TEST(BuildBackend, KindsAndTheirRefusals) {
  using backend::Runtime;
  struct Case {
    std::string kind;
    Runtime runtime;
    std::string device;
    std::string message;
  };
  const Case cases[] = {
      {"Supertonic", Runtime::Default, "auto", "unsupported TTS backend \"Supertonic\""},
      {"audiocpp ", Runtime::Default, "auto", "unsupported TTS backend \"audiocpp \""},
      {"supertonic", Runtime::Default, "auto",
       "backend.kind=\"supertonic\" is the direct OpenVINO provider; select runtime=openvino"},
      {"kokoro-genai", Runtime::Default, "auto",
       "backend.kind=\"kokoro-genai\" requires runtime=openvino"},
      {"kokoro-genai", Runtime::Openvino, "cpu",
       "kokoro-genai requires the pinned Kokoro OpenVINO model"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    config::Config config;
    config.backend.kind = c.kind;
    config.backend.runtime = c.runtime;
    config.backend.device = c.device;
    auto engine = engine::Engine::load(
        config,
        paths::AppPaths{dir / "config.toml", dir.path(), dir.path(), dir.path(), dir.path()},
        build_backend);
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error().render(), c.message);
  }
}

}  // namespace
}  // namespace kestrune::backends
