/*
 * Tests that loading a Supertonic model directory either fills every frontend field or fails with
 * one exact rendered message. Each case builds a fresh `TinyModel` fixture, edits its config or
 * files through a lambda, calls `load()`, and compares the result. The refusal tables also pin the
 * order of checks: config fields first, then tts.json, the indexer, voice styles, options and
 * finally the four graph files. Messages may contain "{model}", which `expand` replaces with the
 * fixture's root before comparing. A last test calls `flatten_style_component` directly on an
 * in-memory component.
 */
#include "backends/supertonic/model_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <limits>

#include "fixtures.hpp"

namespace kestrune::supertonic {
namespace {

using testing::supertonic::TinyModel;

// The language list exactly as every unsupported-language message prints it, comma and space
// separated; a change to the supported set or its order must change this text too.
const std::string kLanguageList =
    "en, ko, ja, ar, bg, cs, da, de, el, es, et, fi, fr, hi, hr, hu, id, it, lt, lv, nl, pl, pt, "
    "ro, ru, sk, sl, sv, tr, uk, vi";

// Builds a voice style JSON whose `style_ttl` takes the given dims and data verbatim. `style_dp`
// defaults to a valid 1x2x2 float32 component, so a case only has to spell out the component it
// breaks.
std::string style_file(
    const std::string& ttl_dims, const std::string& ttl_data,
    const std::string& dp = R"({"type":"float32","dims":[1,2,2],"data":[[[1,2],[3,4]]]})") {
  // Both arguments are pasted in unquoted, so they must already be JSON arrays, such as "[1,2,3]"
  // and "[[[1,2,3],[4,5,6]]]".
  return R"({"style_ttl":{"type":"float32","dims":)" + ttl_dims + R"(,"data":)" + ttl_data +
         R"(},"style_dp":)" + dp + "}";
}

// Replaces every "{model}" with the model directory.
std::string expand(std::string text, const std::string& root) {
  // Each search starts again at the beginning of the text, so a replacement that has already been
  // made is searched a second time.
  for (std::size_t at = text.find("{model}"); at != std::string::npos; at = text.find("{model}"))
    text.replace(at, 7, root);
  return text;
}

// The unedited fixture loads, and every derived value matches the fixture's files and config.
TEST(SupertonicLoad, TinyModelGivesEveryField) {
  TinyModel model;
  auto loaded = model.load();
  ASSERT_TRUE(loaded) << loaded.error().render();
  const SupertonicFrontend& f = loaded->frontend;
  EXPECT_EQ(f.tts.ae.sample_rate, 8000);
  EXPECT_EQ(f.tts.ae.base_chunk_size, 4);
  EXPECT_EQ(f.tts.ttl.chunk_compress_factor, 2);
  EXPECT_EQ(f.tts.ttl.latent_dim, 3);
  // Channels are latent_dim times chunk_compress_factor, 3 * 2 = 6.
  EXPECT_EQ(f.tts.latent_channels(), 6);
  // Samples per latent frame are base_chunk_size times chunk_compress_factor, 4 * 2 = 8.
  EXPECT_EQ(f.tts.samples_per_latent_frame(), 8);
  EXPECT_EQ(f.styles.voice_count, 10u);
  // The leading dimension is the voice count. Each voice's 1x2x3 ttl component is stacked into
  // 10x2x3, which gives the 60 floats checked below.
  EXPECT_EQ(f.styles.ttl_shape, (std::array<std::int64_t, 3>{10, 2, 3}));
  EXPECT_EQ(f.styles.dp_shape, (std::array<std::int64_t, 3>{10, 2, 2}));
  ASSERT_EQ(f.styles.style_ttl_data.size(), 60u);
  ASSERT_EQ(f.styles.style_dp_data.size(), 40u);
  // Voice after voice in index order: M1 is 0, F1 is 5, F5 is 9.
  EXPECT_EQ(f.styles.style_ttl_data[0], 0.0f);
  // Voice 5 starts at 5 * 6 = 30 because each voice holds 2 * 3 ttl floats. Offset 4 is row 1,
  // column 1 of that voice.
  EXPECT_EQ(f.styles.style_ttl_data[5 * 6 + 4], 504.0f);
  // Each dp voice holds 2 * 2 = 4 floats, so 9 * 4 + 3 = 39 is the last float of voice 9 and of
  // the whole array.
  EXPECT_EQ(f.styles.style_dp_data[9 * 4 + 3], 953.0f);
  EXPECT_EQ(f.indexer.size(), 128u);
  EXPECT_EQ(f.indexer[65], 65);
  // No seed option is set, so the seed stays empty. The silence duration of 0.3 comes from the
  // fixture's defaults.
  EXPECT_EQ(f.seed, std::nullopt);
  EXPECT_EQ(f.silence_duration, 0.3f);
  EXPECT_EQ(f.language, "en");
  EXPECT_EQ(f.steps, 3);
  // The graph map holds all four graphs, each resolved under the model directory.
  EXPECT_EQ(loaded->graph_paths,
            (GraphPaths{{Graph::DurationPredictor, model.path("onnx/duration_predictor.onnx")},
                        {Graph::TextEncoder, model.path("onnx/text_encoder.onnx")},
                        {Graph::VectorEstimator, model.path("onnx/vector_estimator.onnx")},
                        {Graph::Vocoder, model.path("onnx/vocoder.onnx")}}));
}

// One load failure case: a readable name, a fixture edit, and the exact rendered error expected.
struct Refusal {
  std::string name;
  std::function<void(TinyModel&)> edit;
  // The message is passed through `expand` before comparing, so it can name paths inside the
  // fixture without knowing its temporary root.
  std::string message;  // "{model}" stands for the model directory
};

// Makes gtest print only the case name when a parameter appears in a failure, instead of the raw
// bytes of the struct with its `std::function`.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class SupertonicLoadRefusal : public ::testing::TestWithParam<Refusal> {};

// The edit runs before `load()`. An edit that calls ASSERT and fails returns from the lambda
// early, and the test goes on to load the partly edited model.
TEST_P(SupertonicLoadRefusal, FailsWithItsMessage) {
  TinyModel model;
  GetParam().edit(model);
  auto loaded = model.load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().render(), expand(GetParam().message, model.root()));
}

// Points the model directory at a path that does not exist. A case that adds this still expects
// its own config message, which shows the family, language and steps checks run before the
// directory is touched.
void no_directory(TinyModel& m) { m.config.model.directory = m.root() + "/absent"; }

INSTANTIATE_TEST_SUITE_P(
    ModelSection, SupertonicLoadRefusal,
    ::testing::Values(
        Refusal{"FamilyCapitalised",
                [](TinyModel& m) {
                  // The family comparison is case sensitive: "Supertonic" with a capital is
                  // refused.
                  m.config.model.family = "Supertonic";
                  no_directory(m);
                },
                "direct OpenVINO supports Supertonic models; configured family is \"Supertonic\""},
        Refusal{"FamilyEscaped", [](TinyModel& m) { m.config.model.family = "kok\"oro\n"; },
                "direct OpenVINO supports Supertonic models; configured family is "
                "\"kok\\\"oro\\n\""},
        Refusal{"LanguageUpperCase",
                [](TinyModel& m) {
                  // Language codes must match a listed code exactly. Upper case and a leading
                  // space are both refused.
                  m.config.model.language = "EN";
                  no_directory(m);
                },
                "Supertonic language \"EN\" is unsupported; use one of " + kLanguageList},
        Refusal{"LanguagePadded", [](TinyModel& m) { m.config.model.language = " en"; },
                "Supertonic language \" en\" is unsupported; use one of " + kLanguageList},
        Refusal{"StepsZero",
                [](TinyModel& m) {
                  // Zero and negative steps give the same message; the accepted case "StepsOne"
                  // shows 1 is the smallest allowed.
                  m.config.model.steps = 0;
                  no_directory(m);
                },
                "Supertonic generation steps must be greater than zero"},
        Refusal{"StepsNegative", [](TinyModel& m) { m.config.model.steps = -1; },
                "Supertonic generation steps must be greater than zero"},
        Refusal{"FamilyBeforeLanguage",
                [](TinyModel& m) {
                  // Both family and language are bad here, but only the family error is reported,
                  // so family is checked first.
                  m.config.model.family = "kokoro";
                  m.config.model.language = "xx";
                },
                "direct OpenVINO supports Supertonic models; configured family is \"kokoro\""},
        Refusal{"LanguageBeforeSteps",
                [](TinyModel& m) {
                  // Language is reported ahead of the bad steps value.
                  m.config.model.language = "xx";
                  m.config.model.steps = 0;
                },
                "Supertonic language \"xx\" is unsupported; use one of " + kLanguageList}),
    [](const auto& info) { return info.param.name; });

// tts.json refusals: path resolution, the positivity and overflow checks on its four dimensions,
// and parse errors with their line and column.
INSTANTIATE_TEST_SUITE_P(
    TtsJson, SupertonicLoadRefusal,
    ::testing::Values(
        Refusal{"PathEmpty", [](TinyModel& m) { m.config.model.supertonic.tts_json = ""; },
                "required Supertonic asset path is not configured"},
        Refusal{"PathBlank", [](TinyModel& m) { m.config.model.supertonic.tts_json = " \t"; },
                "required Supertonic asset path is not configured"},
        Refusal{"PathIsDirectory",
                [](TinyModel& m) { m.config.model.supertonic.tts_json = "onnx"; },
                "required Supertonic asset is missing: {model}/onnx"},
        Refusal{"PathAbsent", [](TinyModel& m) { m.remove("onnx/tts.json"); },
                "required Supertonic asset is missing: {model}/onnx/tts.json"},
        Refusal{
            "SampleRateZero",
            [](TinyModel& m) {
              // A zero sample_rate is refused after parsing, by the positivity check, not as a
              // parse error.
              m.write(
                  "onnx/tts.json",
                  R"({"ae":{"sample_rate":0,"base_chunk_size":4},"ttl":{"chunk_compress_factor":2,"latent_dim":3}})");
            },
            "Supertonic tts.json contains non-positive synthesis dimensions"},
        Refusal{
            "LatentDimNegative",
            [](TinyModel& m) {
              m.write(
                  "onnx/tts.json",
                  R"({"ae":{"sample_rate":8000,"base_chunk_size":4},"ttl":{"chunk_compress_factor":2,"latent_dim":-3}})");
            },
            "Supertonic tts.json contains non-positive synthesis dimensions"},
        Refusal{
            "KeyMissing",
            [](TinyModel& m) {
              // Column 26 is the closing brace of the "ae" object, where the parser first sees
              // that base_chunk_size is absent.
              m.write(
                  "onnx/tts.json",
                  R"({"ae":{"sample_rate":8000},"ttl":{"chunk_compress_factor":2,"latent_dim":3}})");
            },
            "parse {model}/onnx/tts.json: missing field `base_chunk_size` at line 1 column 26"},
        Refusal{"NestedObjectMissing",
                [](TinyModel& m) {
                  // Column 47 is the final closing brace, so the whole "ttl" object is reported as
                  // missing from the root.
                  m.write("onnx/tts.json", R"({"ae":{"sample_rate":8000,"base_chunk_size":4}})");
                },
                "parse {model}/onnx/tts.json: missing field `ttl` at line 1 column 47"},
        Refusal{
            "SampleRateBeyondI32",
            [](TinyModel& m) {
              // 2147483648 is 2^31, one past the largest i32. Column 31 is its last digit, so the
              // range is checked while parsing.
              m.write(
                  "onnx/tts.json",
                  R"({"ae":{"sample_rate":2147483648,"base_chunk_size":4},"ttl":{"chunk_compress_factor":2,"latent_dim":3}})");
            },
            "parse {model}/onnx/tts.json: invalid value: integer `2147483648`, expected i32 "
            "at line 1 column 31"},
        Refusal{
            "TrailingCharacters",
            [](TinyModel& m) {
              // Text after the closing brace is refused, not ignored.
              m.write(
                  "onnx/tts.json",
                  R"({"ae":{"sample_rate":8000,"base_chunk_size":4},"ttl":{"chunk_compress_factor":2,"latent_dim":3}} x)");
            },
            "parse {model}/onnx/tts.json: trailing characters at line 1 column 98"},
        Refusal{
            "FrameSizeOverflows",
            [](TinyModel& m) {
              // base_chunk_size 2^62 times chunk_compress_factor 2 gives 2^63, one past the i64
              // maximum, so samples_per_latent_frame cannot be formed.
              m.write(
                  "onnx/tts.json",
                  R"({"ae":{"sample_rate":8000,"base_chunk_size":4611686018427387904},"ttl":{"chunk_compress_factor":2,"latent_dim":3}})");
            },
            "Supertonic tts.json synthesis dimensions are too large"},
        Refusal{
            "LatentSizeOverflows",
            [](TinyModel& m) {
              // chunk_compress_factor 2^32 times latent_dim 2^31 gives 2^63, so the channel count
              // overflows i64.
              m.write(
                  "onnx/tts.json",
                  R"({"ae":{"sample_rate":8000,"base_chunk_size":4},"ttl":{"chunk_compress_factor":4294967296,"latent_dim":2147483648}})");
            },
            "Supertonic tts.json synthesis dimensions are too large"},
        Refusal{
            "LatentOfMaxLengthOverflows",
            [](TinyModel& m) {
              // Here both products stay small: 1 sample per frame and 922337203685478 channels.
              // The refusal therefore comes from a further size the loader derives from these
              // dimensions, not from either product alone.
              m.write(
                  "onnx/tts.json",
                  R"({"ae":{"sample_rate":8000,"base_chunk_size":1},"ttl":{"chunk_compress_factor":1,"latent_dim":922337203685478}})");
            },
            "Supertonic tts.json synthesis dimensions are too large"},
        Refusal{
            "NonPositiveBeforeTooLarge",
            [](TinyModel& m) {
              // This value holds both a zero and the 2^62 chunk size; only the non-positive
              // message appears, so positivity is checked before overflow.
              m.write(
                  "onnx/tts.json",
                  R"({"ae":{"sample_rate":0,"base_chunk_size":4611686018427387904},"ttl":{"chunk_compress_factor":2,"latent_dim":3}})");
            },
            "Supertonic tts.json contains non-positive synthesis dimensions"},
        Refusal{"TtsBeforeIndexer",
                [](TinyModel& m) {
                  // Both files are broken, but only tts.json is reported, so it is parsed before
                  // the indexer. Column 2 is just past the opening bracket.
                  m.write("onnx/tts.json", "[]");
                  m.write("onnx/unicode_indexer.json", "[]");
                },
                "parse {model}/onnx/tts.json: invalid type: sequence, expected struct "
                "TtsFileConfig at line 1 column 2"}),
    [](const auto& info) { return info.param.name; });

// Indexer refusals. Entries are read as i64 and then narrowed to i32, so the two ranges fail with
// different messages.
INSTANTIATE_TEST_SUITE_P(
    Indexer, SupertonicLoadRefusal,
    ::testing::Values(
        Refusal{"PathEmpty", [](TinyModel& m) { m.config.model.supertonic.unicode_indexer = ""; },
                "required Supertonic asset path is not configured"},
        Refusal{"Empty", [](TinyModel& m) { m.write("onnx/unicode_indexer.json", " [ ] "); },
                "{model}/onnx/unicode_indexer.json contains an empty Unicode indexer"},
        Refusal{"BeyondI32",
                [](TinyModel& m) { m.write("onnx/unicode_indexer.json", "[1, 2147483648]"); },
                "Supertonic Unicode index exceeds i32: out of range integral type conversion "
                "attempted"},
        Refusal{"BelowI32",
                [](TinyModel& m) { m.write("onnx/unicode_indexer.json", "[-2147483649]"); },
                "Supertonic Unicode index exceeds i32: out of range integral type conversion "
                "attempted"},
        Refusal{"BeyondI64",
                [](TinyModel& m) { m.write("onnx/unicode_indexer.json", "[9223372036854775808]"); },
                "parse official Supertonic indexer {model}/onnx/unicode_indexer.json: invalid "
                "value: integer `9223372036854775808`, expected i64 at line 1 column 20"},
        Refusal{"NotAnArray", [](TinyModel& m) { m.write("onnx/unicode_indexer.json", "{}"); },
                "parse official Supertonic indexer {model}/onnx/unicode_indexer.json: invalid "
                "type: map, expected a sequence at line 1 column 2"},
        Refusal{"FloatElement", [](TinyModel& m) { m.write("onnx/unicode_indexer.json", "[1.5]"); },
                "parse official Supertonic indexer {model}/onnx/unicode_indexer.json: invalid "
                "type: floating point `1.5`, expected i64 at line 1 column 4"}),
    [](const auto& info) { return info.param.name; });

// Voice style refusals: the directory, file type, JSON structure, dimension rules, float range and
// agreement between voices.
INSTANTIATE_TEST_SUITE_P(
    VoiceStyles, SupertonicLoadRefusal,
    ::testing::Values(
        Refusal{"DirectoryBlank",
                [](TinyModel& m) { m.config.model.supertonic.voice_style = "  "; },
                "required Supertonic voice style directory is not configured"},
        Refusal{"DirectoryMissing",
                [](TinyModel& m) { m.config.model.supertonic.voice_style = "nope"; },
                "required Supertonic voice style directory is missing: {model}/nope"},
        Refusal{"DirectoryIsFile",
                [](TinyModel& m) { m.config.model.supertonic.voice_style = "onnx/tts.json"; },
                "required Supertonic voice style directory is missing: {model}/onnx/tts.json"},
        Refusal{"F3Missing", [](TinyModel& m) { m.remove("voice_styles/F3.json"); },
                "read {model}/voice_styles/F3.json: No such file or directory (os error 2)"},
        Refusal{"F3IsAFifo",
                [](TinyModel& m) {
                  // Replaces F3 with a named pipe. Opening a FIFO for reading with no writer would
                  // block, and the expected message shows the loader rejects it as not a regular
                  // file instead.
                  m.remove("voice_styles/F3.json");
                  ASSERT_EQ(::mkfifo((m.root() + "/voice_styles/F3.json").c_str(), 0600), 0);
                },
                "read {model}/voice_styles/F3.json: not a regular file"},
        Refusal{"F3LinksToDevZero",
                [](TinyModel& m) {
                  // A symlink is followed to its target, and a device such as /dev/zero is refused
                  // like the FIFO. The error still names the link path.
                  m.remove("voice_styles/F3.json");
                  ASSERT_EQ(::symlink("/dev/zero", (m.root() + "/voice_styles/F3.json").c_str()),
                            0);
                },
                "read {model}/voice_styles/F3.json: not a regular file"},
        Refusal{"NotJson", [](TinyModel& m) { m.write("voice_styles/M2.json", "{"); },
                "parse official Supertonic voice style {model}/voice_styles/M2.json: EOF while "
                "parsing an object at line 1 column 1"},
        Refusal{
            "ComponentMissing",
            [](TinyModel& m) {
              // The parse error names the absent `style_dp` at column 74, the final brace, so both
              // components are required fields.
              m.write(
                  "voice_styles/M1.json",
                  R"({"style_ttl":{"type":"float32","dims":[1,2,3],"data":[[[1,2,3],[4,5,6]]]}})");
            },
            "parse official Supertonic voice style {model}/voice_styles/M1.json: missing "
            "field `style_dp` at line 1 column 74"},
        Refusal{
            "TypeNotFloat32",
            [](TinyModel& m) {
              // The type string must be exactly "float32"; "float16" gets the same message as a
              // wrong dimension count.
              m.write(
                  "voice_styles/M1.json",
                  R"({"style_ttl":{"type":"float16","dims":[1,2,3],"data":[[[1,2,3],[4,5,6]]]},"style_dp":{"type":"float32","dims":[1,2,2],"data":[[[1,2],[3,4]]]}})");
            },
            "{model}/voice_styles/M1.json style_ttl must declare three float32 dimensions"},
        Refusal{"TwoDims",
                [](TinyModel& m) {
                  m.write("voice_styles/M1.json", style_file("[2,3]", "[[[1,2,3],[4,5,6]]]"));
                },
                "{model}/voice_styles/M1.json style_ttl must declare three float32 dimensions"},
        Refusal{"DimBeyondI64",
                [](TinyModel& m) {
                  // 18446744073709551615 is the u64 maximum. It parses but cannot convert to a
                  // signed dimension, and this message carries no file name.
                  m.write("voice_styles/M1.json",
                          style_file("[1,18446744073709551615,3]", "[[[1,2,3],[4,5,6]]]"));
                },
                "out of range integral type conversion attempted"},
        Refusal{"FirstDimNotOne",
                [](TinyModel& m) {
                  // The first dimension must be 1, since each file holds a single voice. The
                  // message prints the dims with ", " between them.
                  m.write("voice_styles/M1.json", style_file("[2,50,256]", "[[[1,2,3],[4,5,6]]]"));
                },
                "{model}/voice_styles/M1.json style_ttl has invalid dimensions [2, 50, 256]"},
        Refusal{
            "ZeroDim",
            [](TinyModel& m) { m.write("voice_styles/M1.json", style_file("[1,0,3]", "[[]]")); },
            "{model}/voice_styles/M1.json style_ttl has invalid dimensions [1, 0, 3]"},
        Refusal{"RowMissing",
                [](TinyModel& m) {
                  // Three rows are declared but two are given. Any disagreement between the nested
                  // data and the dims, whether missing rows, short rows or extra outer elements,
                  // gives the same message.
                  m.write("voice_styles/M1.json", style_file("[1,3,3]", "[[[1,2,3],[4,5,6]]]"));
                },
                "{model}/voice_styles/M1.json style_ttl data does not match its dimensions "
                "[1, 3, 3]"},
        Refusal{"NumberMissing",
                [](TinyModel& m) {
                  m.write("voice_styles/M1.json", style_file("[1,2,3]", "[[[1,2,3],[4,5]]]"));
                },
                "{model}/voice_styles/M1.json style_ttl data does not match its dimensions "
                "[1, 2, 3]"},
        Refusal{"TwoOuterElements",
                [](TinyModel& m) {
                  m.write("voice_styles/M1.json",
                          style_file("[1,2,3]", "[[[1,2,3],[4,5,6]],[[1,2,3],[4,5,6]]]"));
                },
                "{model}/voice_styles/M1.json style_ttl data does not match its dimensions "
                "[1, 2, 3]"},
        Refusal{"HugeDimsChecksDataFirst",
                [](TinyModel& m) {
                  // 2^62 * 4 = 2^64 would overflow, yet the reported error is the data mismatch.
                  // The nested data is compared with the dims before any product of them is
                  // needed.
                  m.write("voice_styles/M1.json",
                          style_file("[1,4611686018427387904,4]", "[[[1,2,3,4]]]"));
                },
                "{model}/voice_styles/M1.json style_ttl data does not match its dimensions "
                "[1, 4611686018427387904, 4]"},
        Refusal{"BeyondFloatRange",
                [](TinyModel& m) {
                  // 1e39 is above the float maximum of about 3.4028235e38, so it becomes infinity
                  // when narrowed and is refused as non-finite.
                  m.write(
                      "voice_styles/M4.json",
                      style_file("[1,2,3]", "[[[1,2,3],[4,5,6]]]",
                                 R"({"type":"float32","dims":[1,2,2],"data":[[[1,2],[1e39,4]]]})"));
                },
                "{model}/voice_styles/M4.json style_dp contains a non-finite value"},
        Refusal{"AtTheFloatOverflowMidpoint",
                [](TinyModel& m) {
                  // This decimal is exactly halfway between the float maximum and 2^128.
                  // Round-half-to-even goes to 2^128, which is infinity for float, so it is
                  // refused.
                  m.write("voice_styles/M4.json",
                          style_file("[1,2,3]", "[[[1,2,3],[4,5,6]]]",
                                     R"({"type":"float32","dims":[1,2,2],"data":[[[1,2],)"
                                     R"([3.40282356779733661637539395458142568448e38,4]]]})"));
                },
                "{model}/voice_styles/M4.json style_dp contains a non-finite value"},
        Refusal{"DpShapeDiffers",
                [](TinyModel& m) {
                  // Each file is valid on its own, but F1's dp shape 1x1x4 differs from the 1x2x2
                  // of the other voices.
                  m.write("voice_styles/F1.json",
                          style_file("[1,2,3]", "[[[1,2,3],[4,5,6]]]",
                                     R"({"type":"float32","dims":[1,1,4],"data":[[[1,2,3,4]]]})"));
                },
                "{model}/voice_styles/F1.json does not match the other voice style dimensions"},
        Refusal{"TtlShapeDiffers",
                [](TinyModel& m) {
                  m.write("voice_styles/F5.json", style_file("[1,3,2]", "[[[1,2],[3,4],[5,6]]]"));
                },
                "{model}/voice_styles/F5.json does not match the other voice style dimensions"},
        Refusal{"TtlCheckedBeforeDp",
                [](TinyModel& m) {
                  // Both components are broken, and the ttl error is the one reported, so ttl is
                  // validated first.
                  m.write("voice_styles/M1.json",
                          style_file("[1,2,3]", "[[[1,2,3]]]",
                                     R"({"type":"float32","dims":[1,2],"data":[]})"));
                },
                "{model}/voice_styles/M1.json style_ttl data does not match its dimensions "
                "[1, 2, 3]"}),
    [](const auto& info) { return info.param.name; });

// Sets one raw string option, overwriting any earlier value for the key.
void option(TinyModel& m, const std::string& key, const std::string& value) {
  m.config.model.options[key] = value;
}

// Option parsing: seed is an unsigned 64-bit integer, and silence_duration is a float in the
// closed range from 0 to 10 seconds.
INSTANTIATE_TEST_SUITE_P(
    Options, SupertonicLoadRefusal,
    ::testing::Values(
        Refusal{"SeedNegative", [](TinyModel& m) { option(m, "seed", "-1"); },
                "model.options.seed must be an unsigned integer: invalid digit found in string"},
        Refusal{"SeedLeadingSpace", [](TinyModel& m) { option(m, "seed", " 42"); },
                "model.options.seed must be an unsigned integer: invalid digit found in string"},
        Refusal{"SeedEmpty", [](TinyModel& m) { option(m, "seed", ""); },
                "model.options.seed must be an unsigned integer: cannot parse integer from empty "
                "string"},
        Refusal{"SeedTwoToThe64", [](TinyModel& m) { option(m, "seed", "18446744073709551616"); },
                "model.options.seed must be an unsigned integer: number too large to fit in "
                "target type"},
        Refusal{"SilenceNotANumber", [](TinyModel& m) { option(m, "silence_duration", "abc"); },
                "model.options.silence_duration must be a number: invalid float literal"},
        Refusal{"SilenceEmpty", [](TinyModel& m) { option(m, "silence_duration", ""); },
                "model.options.silence_duration must be a number: cannot parse float from empty "
                "string"},
        Refusal{"SilenceSpace", [](TinyModel& m) { option(m, "silence_duration", "0.5 "); },
                "model.options.silence_duration must be a number: invalid float literal"},
        Refusal{"SilenceAboveTen", [](TinyModel& m) { option(m, "silence_duration", "10.5"); },
                "model.options.silence_duration must be between 0 and 10 seconds"},
        Refusal{"SilenceNegative", [](TinyModel& m) { option(m, "silence_duration", "-0.1"); },
                "model.options.silence_duration must be between 0 and 10 seconds"},
        Refusal{"SilenceInfinite", [](TinyModel& m) { option(m, "silence_duration", "inf"); },
                "model.options.silence_duration must be between 0 and 10 seconds"},
        Refusal{"SilenceNaN", [](TinyModel& m) { option(m, "silence_duration", "nan"); },
                "model.options.silence_duration must be between 0 and 10 seconds"},
        Refusal{"SilenceBeyondFloat", [](TinyModel& m) { option(m, "silence_duration", "1e39"); },
                "model.options.silence_duration must be between 0 and 10 seconds"},
        Refusal{"VoicesBeforeSeed",
                [](TinyModel& m) {
                  // A missing voice file is reported instead of the bad seed, so all voice styles
                  // load before any option is read.
                  m.remove("voice_styles/M1.json");
                  option(m, "seed", "x");
                },
                "read {model}/voice_styles/M1.json: No such file or directory (os error 2)"},
        Refusal{"SeedBeforeSilence",
                [](TinyModel& m) {
                  // Both options are bad, and the seed is reported, so seed is parsed before
                  // silence_duration.
                  option(m, "seed", "x");
                  option(m, "silence_duration", "x");
                },
                "model.options.seed must be an unsigned integer: invalid digit found in string"}),
    [](const auto& info) { return info.param.name; });

// The graph paths are resolved last, in the order duration predictor, text encoder, vector
// estimator, vocoder.
INSTANTIATE_TEST_SUITE_P(
    Graphs, SupertonicLoadRefusal,
    ::testing::Values(Refusal{"OptionsBeforeGraphs",
                              [](TinyModel& m) {
                                // The missing duration predictor goes unreported behind the bad
                                // option, so options are parsed before any graph path is checked.
                                m.remove("onnx/duration_predictor.onnx");
                                option(m, "silence_duration", "11");
                              },
                              "model.options.silence_duration must be between 0 and 10 seconds"},
                      Refusal{
                          "InOrder",
                          [](TinyModel& m) {
                            // Two graphs are missing, and only the earlier text encoder is named.
                            m.remove("onnx/text_encoder.onnx");
                            m.remove("onnx/vocoder.onnx");
                          },
                          "required Supertonic asset is missing: {model}/onnx/text_encoder.onnx"},
                      Refusal{"VectorEstimatorNotConfigured",
                              [](TinyModel& m) {
                                // An unset path is reported ahead of the missing vocoder that
                                // comes after it.
                                m.config.model.supertonic.vector_estimator = "";
                                m.remove("onnx/vocoder.onnx");
                              },
                              "required Supertonic asset path is not configured"},
                      Refusal{"VocoderLast", [](TinyModel& m) { m.remove("onnx/vocoder.onnx"); },
                              "required Supertonic asset is missing: {model}/onnx/vocoder.onnx"}),
    [](const auto& info) { return info.param.name; });

// One case that must load, with a check that runs on the resulting frontend.
struct Accepted {
  std::string name;
  std::function<void(TinyModel&)> edit;
  // Checks only the fields the edit is meant to affect; the other fields are checked in
  // "TinyModelGivesEveryField".
  std::function<void(const SupertonicFrontend&)> check;
};

void PrintTo(const Accepted& a, std::ostream* os) { *os << a.name; }

class SupertonicLoadAccepted : public ::testing::TestWithParam<Accepted> {};

TEST_P(SupertonicLoadAccepted, Loads) {
  TinyModel model;
  GetParam().edit(model);
  auto loaded = model.load();
  // The error is rendered only if the load fails, so a refusal shows its message in the test
  // output.
  ASSERT_TRUE(loaded) << loaded.error().render();
  GetParam().check(loaded->frontend);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, SupertonicLoadAccepted,
    ::testing::Values(
        Accepted{"StepsOne", [](TinyModel& m) { m.config.model.steps = 1; },
                 [](const SupertonicFrontend& f) { EXPECT_EQ(f.steps, 1); }},
        Accepted{"LanguageKept", [](TinyModel& m) { m.config.model.language = "vi"; },
                 [](const SupertonicFrontend& f) { EXPECT_EQ(f.language, "vi"); }},
        Accepted{
            "ExtraKeysIgnored",
            [](TinyModel& m) {
              // Unknown keys at any level of tts.json are ignored, and the dims give 24 * 6 = 144
              // channels and 512 * 6 = 3072 samples per frame.
              m.write(
                  "onnx/tts.json",
                  R"({"tts_version":"v1","ae":{"sample_rate":24000,"base_chunk_size":512,"encoder":{"x":[1]}},"ttl":{"chunk_compress_factor":6,"latent_dim":24,"extra":null}})");
            },
            [](const SupertonicFrontend& f) {
              EXPECT_EQ(f.tts.ae.sample_rate, 24000);
              EXPECT_EQ(f.tts.latent_channels(), 144);
              EXPECT_EQ(f.tts.samples_per_latent_frame(), 3072);
            }},
        Accepted{"NegativeIndexEntry",
                 [](TinyModel& m) {
                   // Negative entries and both i32 limits are kept unchanged.
                   m.write("onnx/unicode_indexer.json", "[-1, -2147483648, 2147483647]");
                 },
                 [](const SupertonicFrontend& f) {
                   EXPECT_EQ(f.indexer, (std::vector<std::int32_t>{-1, -2147483648, 2147483647}));
                 }},
        Accepted{
            "StyleKeysBesideComponentsIgnored",
            [](TinyModel& m) {
              // Extra keys beside and inside the components are ignored. Indices 5 and 3 are the
              // last floats of M1's blocks, because M1 is voice 0.
              m.write(
                  "voice_styles/M1.json",
                  R"({"metadata":{"name":"M1"},"style_ttl":{"type":"float32","dims":[1,2,3],"data":[[[1,2,3],[4,5,6]]],"note":1},"style_dp":{"type":"float32","dims":[1,2,2],"data":[[[7,8],[9,10]]]}})");
            },
            [](const SupertonicFrontend& f) {
              EXPECT_EQ(f.styles.style_ttl_data[5], 6.0f);
              EXPECT_EQ(f.styles.style_dp_data[3], 10.0f);
            }},
        Accepted{"StyleJustBelowTheFloatOverflowMidpoint",
                 [](TinyModel& m) {
                   // The ttl value is just below the float overflow midpoint, and the dp value is
                   // just below the midpoint between 1 + 2^-23 and 1 + 2^-22. Both would round to
                   // the midpoint itself as a double, so the expected results show each decimal is
                   // rounded straight to float in a single step.
                   m.write(
                       "voice_styles/M1.json",
                       style_file("[1,2,3]",
                                  "[[[1,2,3],[4,5,3.40282356779733660637539395458142568448e38]]]",
                                  R"({"type":"float32","dims":[1,2,2],"data":[[[7,8],)"
                                  R"([9,1.0000001788139343261718749999]]]})"));
                 },
                 [](const SupertonicFrontend& f) {
                   // The float maximum, not infinity, because the value lies under the midpoint.
                   EXPECT_EQ(f.styles.style_ttl_data[5], std::numeric_limits<float>::max());
                   // 0x1.000002p+0 is 1 + 2^-23, the lower neighbour. A tie resolved as
                   // round-half-to-even after going through double would give 1 + 2^-22.
                   EXPECT_EQ(f.styles.style_dp_data[3], 0x1.000002p+0f);
                 }},
        Accepted{"SeedPlus", [](TinyModel& m) { option(m, "seed", "+42"); },
                 [](const SupertonicFrontend& f) { EXPECT_EQ(f.seed, 42u); }},
        Accepted{"SeedLargest", [](TinyModel& m) { option(m, "seed", "18446744073709551615"); },
                 [](const SupertonicFrontend& f) {
                   // The u64 maximum is accepted, so the seed keeps its full 64-bit range.
                   EXPECT_EQ(f.seed, std::numeric_limits<std::uint64_t>::max());
                 }},
        Accepted{"SilenceZero", [](TinyModel& m) { option(m, "silence_duration", "0"); },
                 [](const SupertonicFrontend& f) { EXPECT_EQ(f.silence_duration, 0.0f); }},
        Accepted{"SilenceTen", [](TinyModel& m) { option(m, "silence_duration", "10"); },
                 [](const SupertonicFrontend& f) { EXPECT_EQ(f.silence_duration, 10.0f); }},
        Accepted{"SilenceExponent", [](TinyModel& m) { option(m, "silence_duration", "1e0"); },
                 [](const SupertonicFrontend& f) { EXPECT_EQ(f.silence_duration, 1.0f); }},
        Accepted{"SilenceSignedFraction",
                 [](TinyModel& m) { option(m, "silence_duration", "+.5"); },
                 [](const SupertonicFrontend& f) { EXPECT_EQ(f.silence_duration, 0.5f); }},
        Accepted{"OtherOptionsIgnored", [](TinyModel& m) { option(m, "speed", "fast"); },
                 [](const SupertonicFrontend& f) { EXPECT_EQ(f.seed, std::nullopt); }}),
    [](const auto& info) { return info.param.name; });

// An absolute tts.json path is used as given, not joined to the model directory.
TEST(SupertonicLoad, AbsoluteTtsJsonOutsideTheModelIsUsed) {
  TinyModel model;
  testing::TempDir elsewhere;
  testing::write_file(
      elsewhere / "tts.json",
      R"({"ae":{"sample_rate":16000,"base_chunk_size":4},"ttl":{"chunk_compress_factor":2,"latent_dim":3}})");
  // Only tts.json moves; the other assets still come from the fixture root.
  model.config.model.supertonic.tts_json = elsewhere / "tts.json";
  auto loaded = model.load();
  ASSERT_TRUE(loaded) << loaded.error().render();
  EXPECT_EQ(loaded->frontend.tts.ae.sample_rate, 16000);
}

// A whitespace-only directory falls back to data_dir/models/<model name>.
TEST(SupertonicLoad, BlankDirectoryMeansTheModelNameUnderTheDataDirectory) {
  TinyModel model;
  std::filesystem::create_directories(model.paths.data_dir + "/models");
  // Moves the fixture's files under the data directory, so they load only if the fallback path is
  // the one used.
  std::filesystem::rename(model.root(), model.paths.data_dir + "/models/tiny");
  model.config.model.directory = " ";
  model.config.model.name = "tiny";
  auto loaded = model.load();
  ASSERT_TRUE(loaded) << loaded.error().render();
  EXPECT_EQ(loaded->graph_paths.at(Graph::Vocoder),
            model.paths.data_dir + "/models/tiny/onnx/vocoder.onnx");
}

// Flattening returns the declared shape and the nested data in row-major order, with signs and
// fractions kept.
TEST(SupertonicFlattenStyle, GivesShapeAndRowsInOrder) {
  StyleComponentFile c{"float32", {1, 2, 2}, {{{1.5f, 2.5f}, {3.5f, -4.5f}}}};
  // The file name and component name are passed only to build error messages; this valid component
  // produces none.
  auto flat = flatten_style_component("v.json", "style_dp", c);
  ASSERT_TRUE(flat) << flat.error().render();
  EXPECT_EQ(flat->first, (std::array<std::int64_t, 3>{1, 2, 2}));
  EXPECT_EQ(flat->second, (std::vector<float>{1.5f, 2.5f, 3.5f, -4.5f}));
}

}  // namespace
}  // namespace kestrune::supertonic
