/*
 * Checks the catalog rows themselves. It covers their order, per-model file counts and download
 * sizes, the invariants every row must keep, voices and capabilities, exact lookup by id, and MiB
 * rounding. It also covers the download URLs built from default and overridden addresses, reading
 * addresses from the environment, and the licence texts with their pinned SHA-256 digests. Most
 * tests use the rows that models() returns; the URL and address tests call build_models with their
 * own Addresses.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "base/sha256.hpp"
#include "catalog/catalog.hpp"

namespace kestrune::catalog {
namespace {

// Order is asserted as well as membership, since other tests reach rows and backends by position.
TEST(CatalogRows, FourModelsAndThreeKindsInOrder) {
  std::vector<std::string> ids;
  for (const ModelSpec& m : models()) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"supertonic-3-gguf", "supertonic-3-openvino",
                                           "kokoro-82m-gguf", "kokoro-82m-openvino"}));
  std::vector<std::string> kinds;
  for (const BackendSpec& b : backends()) kinds.push_back(b.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"audiocpp", "supertonic", "kokoro-genai"}));
  EXPECT_EQ(backends()[1].name, "Direct OpenVINO");
}

struct SizeCase {
  std::string id;
  std::size_t files;
  std::uint64_t bytes;
  std::uint64_t mib;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.id; }

class CatalogSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(CatalogSizes, DownloadSizeAndMenuSize) {
  const SizeCase& c = GetParam();
  const ModelSpec* m = model(c.id);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->files.size(), c.files);
  EXPECT_EQ(m->download_size(), c.bytes);
  EXPECT_EQ(mib_rounded_up(m->download_size()), c.mib);
}

// Sizes round up to whole MiB: 454072836 bytes is 433 MiB plus 39428 bytes, so 434; each other row
// likewise has a remainder and gains one.
INSTANTIATE_TEST_SUITE_P(Rows, CatalogSizes,
                         ::testing::Values(SizeCase{"supertonic-3-gguf", 1, 454072836, 434},
                                           SizeCase{"supertonic-3-openvino", 16, 401276744, 383},
                                           SizeCase{"kokoro-82m-gguf", 2, 207995104, 199},
                                           SizeCase{"kokoro-82m-openvino", 14, 132297174, 127}));

// A pinned commit: 40 lower-case hexadecimal digits.
bool is_revision(const std::string& text) {
  // Upper-case digits are refused, as is any length other than 40.
  return text.size() == 40 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(CatalogRows, InvariantsHold) {
  std::set<std::string> ids;
  for (const ModelSpec& m : models()) {
    SCOPED_TRACE(m.id);
    // insert's second is false for an id already seen, so duplicate rows fail here.
    EXPECT_TRUE(ids.insert(m.id).second);
    EXPECT_EQ(m.name, m.id);
    EXPECT_EQ(m.license_file, "MODEL-LICENSE");
    EXPECT_TRUE(sha256::is_hex_digest(m.license_sha256)) << m.license_sha256;
    EXPECT_TRUE(is_revision(m.artifact_revision)) << m.artifact_revision;
    EXPECT_TRUE(m.source_revision.empty() || is_revision(m.source_revision));
    EXPECT_TRUE(m.original_model_revision.empty() || is_revision(m.original_model_revision));
    for (std::size_t i = 0; i < m.voices.size(); ++i) {
      // Voice ids must equal their index, starting at 0 with no gaps.
      EXPECT_EQ(m.voices[i].id, static_cast<std::int32_t>(i));
    }
    std::set<std::string> paths;
    for (const ModelFile& f : m.files) {
      // Paths must be unique within a row and relative, never starting at the root.
      EXPECT_TRUE(paths.insert(f.path).second) << f.path;
      EXPECT_NE(f.path.front(), '/');
      EXPECT_TRUE(sha256::is_hex_digest(f.sha256)) << f.path << " " << f.sha256;
      // rfind from position 0 only tests whether the url starts with the https scheme.
      EXPECT_EQ(f.url.rfind("https://", 0), 0u) << f.url;
    }
  }
}

TEST(CatalogRows, CapabilitiesAndVoices) {
  const ModelSpec& st_gguf = *model("supertonic-3-gguf");
  const ModelSpec& st_ov = *model("supertonic-3-openvino");
  const ModelSpec& ko_gguf = *model("kokoro-82m-gguf");
  const ModelSpec& ko_ov = *model("kokoro-82m-openvino");
  EXPECT_EQ(st_gguf.voices.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(st_gguf.voices[i].name, st_ov.voices[i].name);
  EXPECT_EQ(st_gguf.voices[5].name, "F1");
  EXPECT_EQ(ko_gguf.voices.size(), 54u);
  EXPECT_EQ(ko_gguf.voices[0].name, "af_alloy");
  EXPECT_EQ(ko_gguf.voices[53].name, "zm_yunyang");
  EXPECT_EQ(ko_ov.voices.size(), 2u);
  EXPECT_EQ(ko_ov.voices[0].name, "af_heart");
  EXPECT_EQ(ko_ov.voices[1].name, "am_michael");
  for (const ModelSpec& m : models()) {
    // Compares addresses, so this relies on model() returning pointers into the same rows that
    // models() yields.
    bool openvino_row = &m == &st_ov || &m == &ko_ov;
    EXPECT_EQ(m.openvino_capable, openvino_row) << m.id;
    EXPECT_EQ(m.npu_capable, openvino_row) << m.id;
    // Only the Kokoro OpenVINO row names a minimum GenAI version, and only the Supertonic OpenVINO
    // row names a duration predictor.
    EXPECT_EQ(!m.min_genai_version.empty(), &m == &ko_ov) << m.id;
    EXPECT_EQ(!m.supertonic.duration_predictor.empty(), &m == &st_ov) << m.id;
  }
  EXPECT_EQ(ko_ov.min_genai_version, "2026.4.0");
  EXPECT_EQ(st_gguf.label, "Supertonic 3 · audio.cpp");
  EXPECT_EQ(ko_ov.label, "Kokoro 82M · OpenVINO GenAI");
}

// Lookup is exact: a different case, a trailing space or a partial id all miss, and an empty id
// finds nothing.
TEST(CatalogRows, LookupIsExact) {
  EXPECT_NE(model("kokoro-82m-gguf"), nullptr);
  EXPECT_EQ(model("KOKORO-82M-GGUF"), nullptr);
  EXPECT_EQ(model("kokoro-82m-gguf "), nullptr);
  EXPECT_EQ(model("kokoro-82m"), nullptr);
  EXPECT_EQ(model(""), nullptr);
}

// 1048576 bytes is exactly 1 MiB; one byte more needs a second, and zero stays zero.
TEST(CatalogRows, MibRoundsUp) {
  EXPECT_EQ(mib_rounded_up(0), 0u);
  EXPECT_EQ(mib_rounded_up(1), 1u);
  EXPECT_EQ(mib_rounded_up(1048576), 1u);
  EXPECT_EQ(mib_rounded_up(1048577), 2u);
}

// Every URL in which the file's place in its repository differs from its place in the model
// directory, plus one ordinary file per repository.
struct UrlCase {
  std::string id;
  std::string path;
  std::string url;
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.id << " " << c.path; }

class CatalogUrls : public ::testing::TestWithParam<UrlCase> {};

// Linear search by id, then by path; nullptr means no such file, and the pointer refers into rows,
// so rows must outlive it.
const ModelFile* find_file(const std::vector<ModelSpec>& rows, const std::string& id,
                           const std::string& path) {
  for (const ModelSpec& m : rows) {
    if (m.id != id) continue;
    for (const ModelFile& f : m.files) {
      if (f.path == path) return &f;
    }
  }
  return nullptr;
}

TEST_P(CatalogUrls, DefaultAddresses) {
  const UrlCase& c = GetParam();
  // rows stays alive for the whole test because f points into it.
  std::vector<ModelSpec> rows = build_models(Addresses::defaults());
  const ModelFile* f = find_file(rows, c.id, c.path);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->url, c.url);
}

// The GGUF files sit in a per-model folder of a shared repository, and the espeak data file is
// published under a versioned name that its local path lacks; every hub link pins a commit.
INSTANTIATE_TEST_SUITE_P(
    Files, CatalogUrls,
    ::testing::Values(
        UrlCase{"supertonic-3-gguf", "supertonic-3-orig.gguf",
                "https://huggingface.co/audio-cpp/audio.cpp-gguf/resolve/"
                "09fe073ba154561f4474162e8bd4ab233a848eca/Supertonic-3-GGUF/"
                "supertonic-3-orig.gguf?download=true"},
        UrlCase{"kokoro-82m-gguf", "kokoro-82m-q8_0.gguf",
                "https://huggingface.co/audio-cpp/audio.cpp-gguf/resolve/"
                "1b13cd58245c74e3ff4ca06925766c5ef7991bd4/Kokoro-82M-GGUF/"
                "kokoro-82m-q8_0.gguf?download=true"},
        UrlCase{"kokoro-82m-gguf", "espeak-ng-data.bin",
                "https://github.com/kestrune/kestrune/releases/download/v0.0.2/"
                "espeak-ng-data-1.52.0.bin"},
        UrlCase{"supertonic-3-openvino", "voice_styles/F5.json",
                "https://huggingface.co/supertone-oss-archive/supertonic-3/resolve/"
                "aafc6e32416a594460b32413efc49d7fe4ce6d46/voice_styles/F5.json?download=true"},
        UrlCase{"kokoro-82m-openvino", "data/vi_teencode.json",
                "https://huggingface.co/OpenVINO/Kokoro-82M-int8-ov/resolve/"
                "9c035d0bfab136f0c1c525a5841d3411d7220c66/data/vi_teencode.json?download=true"}));

TEST(CatalogAddresses, OverriddenAddressesReachEveryLink) {
  // The hub address carries a trailing slash that must not produce a double slash in the links
  // below.
  std::vector<ModelSpec> rows = build_models(Addresses{.hub = "https://127.0.0.1:8443/",
                                                       .release_downloads = "https://r.test/dl",
                                                       .apache_site = "https://a.test"});
  const ModelSpec& st = rows[0];
  EXPECT_EQ(st.license_url,
            "https://127.0.0.1:8443/supertone-oss-archive/supertonic-3/blob/"
            "aafc6e32416a594460b32413efc49d7fe4ce6d46/LICENSE");
  EXPECT_EQ(st.artifact_source, "https://127.0.0.1:8443/audio-cpp/audio.cpp-gguf");
  EXPECT_EQ(st.original_model_source, "https://127.0.0.1:8443/supertone-oss-archive/supertonic-3");
  EXPECT_EQ(st.files[0].url,
            "https://127.0.0.1:8443/audio-cpp/audio.cpp-gguf/resolve/"
            "09fe073ba154561f4474162e8bd4ab233a848eca/Supertonic-3-GGUF/"
            "supertonic-3-orig.gguf?download=true");
  // The Apache site supplies the Kokoro GGUF row's licence URL, and the release base replaces the
  // default for the espeak download.
  EXPECT_EQ(rows[2].license_url, "https://a.test/licenses/LICENSE-2.0");
  EXPECT_EQ(rows[2].files[1].url, "https://r.test/dl/v0.0.2/espeak-ng-data-1.52.0.bin");
  EXPECT_EQ(rows[3].original_model_source, "https://127.0.0.1:8443/tollarin/Kokoro-82M");
}

// setenv and unsetenv change the whole process environment, so both variables are removed right
// after reading, before any expectation, and later tests see the defaults.
TEST(CatalogAddresses, EnvironmentOverridesDefaults) {
  ::setenv("KESTRUNE_HUB_URL", "https://mirror.test/hub/", 1);
  ::setenv("KESTRUNE_RELEASES_URL", "", 1);
  Addresses a = Addresses::from_environment();
  ::unsetenv("KESTRUNE_HUB_URL");
  ::unsetenv("KESTRUNE_RELEASES_URL");
  // The trailing slash is dropped; the empty releases variable leaves the default in place, and
  // the Apache address, which is not set here, keeps its default too.
  EXPECT_EQ(a.hub, "https://mirror.test/hub");
  EXPECT_EQ(a.release_downloads, Addresses::defaults().release_downloads);
  EXPECT_EQ(a.apache_site, "https://www.apache.org");
}

TEST(CatalogLicenses, TextsHashToTheirPins) {
  for (const ModelSpec& m : models()) {
    // Every row's text must be present and must hash to the digest pinned in that row.
    std::string text = license_text(m);
    ASSERT_FALSE(text.empty()) << m.id;
    EXPECT_EQ(sha256::hex_digest(text), m.license_sha256) << m.id;
  }
  EXPECT_EQ(sha256::hex_digest(license_text(*model("supertonic-3-gguf"))),
            "0d944a9110fed9a9602d60e0423a272903e7bd21ab060490774efc77c2275e9f");
  // The length and both digests are also written out literally, so changing a pin together with
  // its text still fails here.
  EXPECT_EQ(license_text(*model("supertonic-3-gguf")).size(), 15007u);
  EXPECT_EQ(sha256::hex_digest(license_text(*model("kokoro-82m-gguf"))),
            "712fbbaa9f98372c78959baf3863135d7c2cc421a7864ea8c0368d4e6995bdb3");
}

// The Kokoro text joins the Apache licence, an eSpeak NG header and the GPL, with the Apache
// version line and the eSpeak header both ahead of the GPL; both Kokoro rows share exactly this
// text.
TEST(CatalogLicenses, CompositeCarriesBothLicencesAfterItsHeader) {
  std::string text = license_text(*model("kokoro-82m-openvino"));
  std::size_t apache = text.find("Apache License");
  std::size_t espeak = text.find("eSpeak NG 1.52.0");
  std::size_t gpl = text.find("GNU GENERAL PUBLIC LICENSE");
  ASSERT_NE(apache, std::string::npos);
  ASSERT_NE(gpl, std::string::npos);
  EXPECT_LT(espeak, gpl);
  EXPECT_NE(text.find("tollarin/Kokoro-82M"), std::string::npos);
  EXPECT_LT(text.find("Version 2.0, January 2004"), gpl);
  EXPECT_EQ(text, license_text(*model("kokoro-82m-gguf")));
}

}  // namespace
}  // namespace kestrune::catalog
