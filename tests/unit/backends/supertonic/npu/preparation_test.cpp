// The JSON form of one compile pass's result.
#include "backends/supertonic/npu/preparation.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrune::supertonic {
namespace {

// Output is compact, with keys in declaration order, and parsing it back yields a value equal to
// the original.
TEST(NpuNativePreparationJson, WritesCompactInKeyOrderAndReadsItBack) {
  // Fields in order: compiled_models, cache_blobs, loaded_from_cache_required.
  const NpuNativePreparation p{10, {"a/1.blob", "b.blob"}, true};
  const std::string text = p.to_json().value();
  EXPECT_EQ(text, R"({"compiled_models":10,"cache_blobs":["a/1.blob","b.blob"],)"
                  R"("loaded_from_cache_required":true})");
  EXPECT_EQ(NpuNativePreparation::parse(text).value(), p);
}

// The 0xff byte cannot appear in UTF-8, so to_json returns an error rather than writing an escaped
// or altered path.
TEST(NpuNativePreparationJson, PathThatIsNotUtf8CannotBeWritten) {
  const NpuNativePreparation p{10, {std::string("bad\xff.blob")}, false};
  EXPECT_EQ(p.to_json().error().render(), "string is not valid UTF-8");
}

struct ReadCase {
  const char* name;
  const char* text;
  // A null pointer marks text that must parse to 10 compiled models and the single blob "x.blob".
  const char* error;  // prefix of the rendered error; nullptr when the text reads
};

class NpuNativePreparationRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(NpuNativePreparationRead, Reads) {
  auto r = NpuNativePreparation::parse(GetParam().text);
  if (!GetParam().error) {
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(r->compiled_models, 10u);
    EXPECT_EQ(r->cache_blobs, std::vector<std::filesystem::path>{"x.blob"});
    return;
  }
  ASSERT_FALSE(r);
  // rfind with start position 0 matches only at the beginning, so this is a prefix check.
  EXPECT_EQ(r.error().render().rfind(GetParam().error, 0), 0u) << r.error().render();
}

// Key order, unknown keys and surrounding whitespace are tolerated; missing or repeated keys,
// trailing text, a negative count and a non-object are rejected.
INSTANTIATE_TEST_SUITE_P(
    Cases, NpuNativePreparationRead,
    ::testing::Values(
        ReadCase{"AnyOrder",
                 R"({"loaded_from_cache_required":false,"cache_blobs":["x.blob"],)"
                 R"("compiled_models":10})",
                 nullptr},
        ReadCase{"UnknownKeySkipped",
                 R"({"compiled_models":10,"extra":{"a":[1]},"cache_blobs":["x.blob"],)"
                 R"("loaded_from_cache_required":false})",
                 nullptr},
        ReadCase{"SurroundingWhitespace",
                 " \n{\"compiled_models\":10,\"cache_blobs\":[\"x.blob\"],"
                 "\"loaded_from_cache_required\":false}\n ",
                 nullptr},
        ReadCase{"MissingKey", R"({"compiled_models":10,"cache_blobs":["x.blob"]})",
                 "missing field `loaded_from_cache_required`"},
        ReadCase{"RepeatedKey",
                 R"({"compiled_models":10,"compiled_models":10,"cache_blobs":["x.blob"],)"
                 R"("loaded_from_cache_required":false})",
                 "duplicate field `compiled_models`"},
        ReadCase{"TrailingText",
                 R"({"compiled_models":10,"cache_blobs":["x.blob"],)"
                 R"("loaded_from_cache_required":false} x)",
                 "trailing characters"},
        ReadCase{"NegativeCount",
                 R"({"compiled_models":-1,"cache_blobs":[],"loaded_from_cache_required":false})",
                 "invalid value: integer `-1`"},
        ReadCase{"NotAnObject", "[]",
                 "invalid type: sequence, expected struct NpuNativePreparation"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune::supertonic
