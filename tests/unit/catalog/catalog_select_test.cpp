/*
 * Checks how the catalog picks a model for a backend and applies it. default_model either chooses
 * a row or explains why none fits, compatible_with answers per row, and setup_model keeps a named
 * row only when it suits the configured backend. activate rewrites a config so that its backend
 * and model sections match the row. The activate tests compare whole config sections, which pins
 * down what is reset, what is kept and what is repaired.
 */
#include <gtest/gtest.h>

#include "catalog/catalog.hpp"

namespace kestrune::catalog {
namespace {

using backend::Runtime;

// expected holds the row id on success or the rendered message on failure, so a single string
// comparison covers both outcomes.
struct DefaultCase {
  std::string name;
  std::string kind;
  Runtime runtime;
  std::string device;
  std::string expected;  // a row id, or the error message
};

void PrintTo(const DefaultCase& c, std::ostream* os) { *os << c.name; }

class DefaultModel : public ::testing::TestWithParam<DefaultCase> {};

TEST_P(DefaultModel, Outcome) {
  const DefaultCase& c = GetParam();
  Result<const ModelSpec*> row = default_model(c.kind, c.runtime, c.device);
  EXPECT_EQ(row ? (*row)->id : row.error().render(), c.expected);
}

// Backend kinds match exactly (Audiocpp is unknown), and the kind is escaped inside its quotes in
// the message, while the device is echoed unchanged, spaces and case included. Device matching
// tolerates case and surrounding space, as the supertonic NPU case shows. A runtime the backend
// does not accept, such as Default for supertonic or Vulkan for kokoro-genai, gives no default.
INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultModel,
    ::testing::Values(
        DefaultCase{"audiocpp_default", "audiocpp", Runtime::Default, "auto", "supertonic-3-gguf"},
        DefaultCase{"audiocpp_cuda", "audiocpp", Runtime::Cuda, "gpu", "supertonic-3-gguf"},
        DefaultCase{"audiocpp_openvino", "audiocpp", Runtime::Openvino, "cpu",
                    R"(backend "audiocpp" has no compatible default for Openvino / cpu)"},
        DefaultCase{"audiocpp_bad_device_untrimmed", "audiocpp", Runtime::Default, " GPU ",
                    R"(backend "audiocpp" has no compatible default for Default /  GPU )"},
        DefaultCase{"supertonic_default_runtime", "supertonic", Runtime::Default, "auto",
                    R"(backend "supertonic" has no compatible default for Default / auto)"},
        DefaultCase{"supertonic_npu_any_case", "supertonic", Runtime::Openvino, " NpU ",
                    "supertonic-3-openvino"},
        DefaultCase{"kokoro_genai_npu", "kokoro-genai", Runtime::Openvino, "npu",
                    "kokoro-82m-openvino"},
        DefaultCase{"kokoro_genai_vulkan", "kokoro-genai", Runtime::Vulkan, "gpu",
                    R"(backend "kokoro-genai" has no compatible default for Vulkan / gpu)"},
        DefaultCase{"unknown_kind", "Audiocpp", Runtime::Default, "auto",
                    R"(no catalog default for backend "Audiocpp")"},
        DefaultCase{"unknown_kind_escaped", "a\"b\n", Runtime::Default, "auto",
                    R"(no catalog default for backend "a\"b\n")"}),
    [](const auto& info) { return info.param.name; });

struct CompatCase {
  std::string name;
  std::string row;
  std::string kind;
  Runtime runtime;
  std::string device;
  bool expected;
};

void PrintTo(const CompatCase& c, std::ostream* os) { *os << c.name; }

class CompatibleWith : public ::testing::TestWithParam<CompatCase> {};

TEST_P(CompatibleWith, Answer) {
  const CompatCase& c = GetParam();
  // model() is dereferenced unchecked, so every row id in the cases must exist.
  EXPECT_EQ(model(c.row)->compatible_with(c.kind, c.runtime, c.device), c.expected);
}

// A row needs its own backend kind, a runtime that kind accepts and a device valid for that
// runtime. CUDA takes gpu but not cpu, Vulkan takes auto, Default refuses npu, and OpenVINO rows
// need the OpenVINO runtime; devices such as GPU and a space-wrapped npu are accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompatibleWith,
    ::testing::Values(
        CompatCase{"cpu_is_not_a_cuda_device", "supertonic-3-gguf", "audiocpp", Runtime::Cuda,
                   "cpu", false},
        CompatCase{"cuda_gpu", "supertonic-3-gguf", "audiocpp", Runtime::Cuda, "gpu", true},
        CompatCase{"audiocpp_not_on_openvino", "kokoro-82m-gguf", "audiocpp", Runtime::Openvino,
                   "cpu", false},
        CompatCase{"audiocpp_vulkan_auto", "kokoro-82m-gguf", "audiocpp", Runtime::Vulkan, "auto",
                   true},
        CompatCase{"invalid_device", "kokoro-82m-gguf", "audiocpp", Runtime::Default, "npu", false},
        CompatCase{"other_kind", "supertonic-3-openvino", "kokoro-genai", Runtime::Openvino, "cpu",
                   false},
        CompatCase{"other_kind_audiocpp", "supertonic-3-gguf", "supertonic", Runtime::Openvino,
                   "cpu", false},
        CompatCase{"openvino_gpu", "supertonic-3-openvino", "supertonic", Runtime::Openvino, "GPU",
                   true},
        CompatCase{"openvino_row_needs_openvino", "supertonic-3-openvino", "supertonic",
                   Runtime::Default, "cpu", false},
        CompatCase{"openvino_npu", "kokoro-82m-openvino", "kokoro-genai", Runtime::Openvino,
                   " npu\t", true},
        CompatCase{"unknown_kind", "supertonic-3-gguf", "other", Runtime::Default, "auto", false}),
    [](const auto& info) { return info.param.name; });

// The default config names kokoro-82m-gguf, and that row is accepted. After switching to
// supertonic on OpenVINO, the named row no longer fits and the backend's default is used instead.
// With the Default runtime even that fails, and a name absent from the catalog falls back to the
// audiocpp default.
TEST(SetupModel, NamedRowOnlyWhenItSuitsTheBackend) {
  config::Config c;
  c.model.name = "kokoro-82m-gguf";
  EXPECT_EQ((*setup_model(c))->id, "kokoro-82m-gguf");
  c.backend.kind = "supertonic";
  c.backend.runtime = Runtime::Openvino;
  EXPECT_EQ((*setup_model(c))->id, "supertonic-3-openvino");
  c.backend.runtime = Runtime::Default;
  Result<const ModelSpec*> row = setup_model(c);
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().render(),
            R"(backend "supertonic" has no compatible default for Default / auto)");
  c.backend.kind = "audiocpp";
  c.model.name = "my-own-model";
  EXPECT_EQ((*setup_model(c))->id, "supertonic-3-gguf");
}

// Activation gives the backend the row's kind and runtime with the cpu device. It gives the model
// section the row's family, name, file, voice style directory, language and zero steps; every
// other field keeps its default.
TEST(Activate, KokoroOpenvinoOnTheDefaultConfiguration) {
  config::Config c;
  model("kokoro-82m-openvino")->activate(c);
  config::Config expected;
  expected.backend.kind = "kokoro-genai";
  expected.backend.runtime = Runtime::Openvino;
  expected.backend.device = "cpu";
  expected.model.family = "kokoro";
  expected.model.name = "kokoro-82m-openvino";
  expected.model.file = "openvino_model.xml";
  expected.model.supertonic.voice_style = "voices";
  expected.model.language = "en-us";
  expected.model.steps = 0;
  EXPECT_EQ(c, expected);
}

// The backend already suits the row, so its library, options and fallback stay, and only the
// device is lowered to gpu. The model section takes the row's Supertonic file paths and 5 steps,
// and its single model file is emptied.
TEST(Activate, CompatibleBackendKeepsItsSettings) {
  config::Config c;
  c.backend.kind = "supertonic";
  c.backend.runtime = Runtime::Openvino;
  c.backend.device = "GPU";
  c.backend.openvino_library = "/opt/ov/libopenvino_c.so";
  c.backend.options["PERFORMANCE_HINT"] = "LATENCY";
  c.backend.fallback = backend::Fallback::Cpu;
  model("supertonic-3-openvino")->activate(c);
  EXPECT_EQ(c.backend.device, "gpu");
  EXPECT_EQ(c.backend.runtime, Runtime::Openvino);
  EXPECT_EQ(c.backend.openvino_library, "/opt/ov/libopenvino_c.so");
  EXPECT_EQ(c.backend.options.size(), 1u);
  EXPECT_EQ(c.backend.fallback, backend::Fallback::Cpu);
  EXPECT_EQ(c.model.supertonic.duration_predictor, "onnx/duration_predictor.onnx");
  EXPECT_EQ(c.model.supertonic.text_encoder, "onnx/text_encoder.onnx");
  EXPECT_EQ(c.model.supertonic.vector_estimator, "onnx/vector_estimator.onnx");
  EXPECT_EQ(c.model.supertonic.vocoder, "onnx/vocoder.onnx");
  EXPECT_EQ(c.model.supertonic.tts_json, "onnx/tts.json");
  EXPECT_EQ(c.model.supertonic.unicode_indexer, "onnx/unicode_indexer.json");
  EXPECT_EQ(c.model.supertonic.voice_style, "voice_styles");
  EXPECT_EQ(c.model.file, "");
  EXPECT_EQ(c.model.steps, 5);
}

// An invalid device is repaired while the runtime and device id are kept: CUDA with cpu becomes
// gpu, and an unknown device becomes cpu.
TEST(Activate, InvalidDeviceIsRepairedFirst) {
  config::Config c;
  c.backend.runtime = Runtime::Cuda;
  c.backend.device = "cpu";
  c.backend.device_id = 2;
  model("supertonic-3-gguf")->activate(c);
  EXPECT_EQ(c.backend.runtime, Runtime::Cuda);
  EXPECT_EQ(c.backend.device, "gpu");
  EXPECT_EQ(c.backend.device_id, 2u);

  config::Config d;
  d.backend.device = "tpu";
  model("supertonic-3-gguf")->activate(d);
  EXPECT_EQ(d.backend.device, "cpu");
}

// A CUDA backend cannot run the OpenVINO row, so the section is rebuilt from defaults with the
// row's kind and runtime and the cpu device. Only threads carries over; device id, fallback,
// libraries and options are dropped.
TEST(Activate, IncompatibleBackendIsReset) {
  config::Config c;
  c.backend.runtime = Runtime::Cuda;
  c.backend.device = "gpu";
  c.backend.device_id = 3;
  c.backend.threads = 7;
  c.backend.fallback = backend::Fallback::Cpu;
  c.backend.library = "/opt/ac/libaudiocpp.so";
  c.backend.library_dirs = {"/opt/ac"};
  c.backend.options["load.x"] = "1";
  model("supertonic-3-openvino")->activate(c);
  backend::BackendConfig expected;
  expected.kind = "supertonic";
  expected.runtime = Runtime::Openvino;
  expected.device = "cpu";
  expected.threads = 7;
  EXPECT_EQ(c.backend, expected);
}

// Directory, voice and language return to their defaults, while model options survive; the default
// backend already suits this row, so it is left exactly at its defaults.
TEST(Activate, ResetsVoiceAndDirectoryKeepsModelOptions) {
  config::Config c;
  c.model.directory = "/somewhere/else";
  c.model.voice = voices::VoiceSelection::name("F3");
  c.model.options["seed"] = "7";
  c.model.language = "ko";
  model("supertonic-3-gguf")->activate(c);
  config::ModelConfig expected;
  expected.options["seed"] = "7";
  // Activating the default row gives the default model section.
  EXPECT_EQ(c.model, expected);
  EXPECT_EQ(c.backend, backend::BackendConfig{});
}

}  // namespace
}  // namespace kestrune::catalog
