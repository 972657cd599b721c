#include "engine/backend_kind.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestrune::engine {
namespace {

struct KindWord {
  std::string word;
  std::optional<BackendKind> kind;
};

class ConfigurationWord : public ::testing::TestWithParam<KindWord> {};

// The configuration word is compared byte for byte: no case folding, no trimming, and the word a
// backend reports once built is not a configuration word.
TEST_P(ConfigurationWord, NamesItsKind) {
  const KindWord& c = GetParam();
  EXPECT_EQ(parse_backend_kind(c.word), c.kind);
  if (c.kind) {
    EXPECT_EQ(name(*c.kind), c.word);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Words, ConfigurationWord,
    ::testing::Values(KindWord{"audiocpp", BackendKind::AudioCpp},
                      KindWord{"supertonic", BackendKind::Supertonic},
                      KindWord{"kokoro-genai", BackendKind::KokoroGenai},
                      KindWord{"AudioCpp", std::nullopt}, KindWord{"audiocpp ", std::nullopt},
                      KindWord{" supertonic", std::nullopt}, KindWord{"", std::nullopt},
                      KindWord{"openvino", std::nullopt}, KindWord{"kokoro_genai", std::nullopt},
                      KindWord{std::string("audiocpp\0", 9), std::nullopt}));

TEST(ReportedWord, TheDirectOpenvinoBackendReportsAnotherWordThanItsConfiguration) {
  const BackendTraits* reported = reported_traits("openvino");
  ASSERT_NE(reported, nullptr);
  EXPECT_EQ(reported->kind, BackendKind::Supertonic);
  EXPECT_EQ(reported_traits("supertonic"), nullptr);
  EXPECT_EQ(reported_traits("fake"), nullptr);
}

}  // namespace
}  // namespace kestrune::engine
