/*
 * Checks the JSON forms of the catalog: the pretty listing, compared against a checked-in golden
 * file and against its own structure; the value form that to_value builds with members sorted by
 * name; the backend and model array values; and the refusal to write a row holding bytes that are
 * not UTF-8. Fixtures are read from the source tree through KESTRUNE_SOURCE_DIR.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "catalog/catalog.hpp"

namespace kestrune::catalog {
namespace {

// Read in binary mode so the comparison is byte exact; a missing fixture reads as an empty string,
// and the golden comparison then fails.
std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(KESTRUNE_SOURCE_DIR) + "/tests/fixtures/catalog/" + name,
                   std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Member names in stored order, which is what the order checks below depend on.
std::vector<std::string> keys(const json::Value& object) {
  std::vector<std::string> out;
  for (const json::Member& m : object.members()) out.push_back(m.key);
  return out;
}

TEST(CatalogJson, PrettyListingMatchesGolden) {
  Result<std::string> listing = pretty_listing(build_models(Addresses::defaults()));
  ASSERT_TRUE(listing) << listing.error().render();
  // The golden file ends in a newline that the listing itself does not carry.
  EXPECT_EQ(*listing + "\n", read_fixture("listing.json"));
}

// The listing keeps its own member order, id first and files last, and leaves out label and
// min_genai_version even though the rows hold them.
TEST(CatalogJson, ListingHasThirtyOneMembersPerRowAndNoLabel) {
  Result<std::string> listing = pretty_listing(models());
  ASSERT_TRUE(listing);
  Result<json::Value> parsed = json::parse(*listing);
  ASSERT_TRUE(parsed) << parsed.error().render();
  ASSERT_EQ(parsed->items().size(), 4u);
  EXPECT_EQ(parsed->items()[0].find("id")->as_string(), "supertonic-3-gguf");
  for (const json::Value& row : parsed->items()) {
    std::vector<std::string> k = keys(row);
    EXPECT_EQ(k.size(), 31u);
    EXPECT_EQ(row.find("label"), nullptr);
    EXPECT_EQ(row.find("min_genai_version"), nullptr);
    EXPECT_EQ(k.front(), "id");
    EXPECT_EQ(k.back(), "files");
  }
}

TEST(CatalogJson, ValueFormSortsMembers) {
  const ModelSpec& row = *model("kokoro-82m-openvino");
  // to_value orders members by name, so id lands in the middle rather than first, yet the count
  // matches the listing's 31.
  json::Value value = to_value(row);
  EXPECT_EQ(keys(value), (std::vector<std::string>{"artifact_revision",
                                                   "artifact_source",
                                                   "backend",
                                                   "description",
                                                   "downloadable",
                                                   "duration_predictor",
                                                   "family",
                                                   "files",
                                                   "id",
                                                   "language",
                                                   "license",
                                                   "license_file",
                                                   "license_sha256",
                                                   "license_status",
                                                   "license_url",
                                                   "model_file",
                                                   "name",
                                                   "npu_capable",
                                                   "openvino_capable",
                                                   "original_model_revision",
                                                   "original_model_source",
                                                   "requires_acceptance",
                                                   "source_revision",
                                                   "steps",
                                                   "text_encoder",
                                                   "tts_json",
                                                   "unicode_indexer",
                                                   "vector_estimator",
                                                   "vocoder",
                                                   "voice_style",
                                                   "voices"}));
  // The url is taken from the row because it depends on the addresses in use; the other file
  // members are sorted before it.
  EXPECT_EQ(
      *json::write_compact(value.find("files")->items()[0]),
      R"({"path":"openvino_model.xml","sha256":"a04d5d91e8d6f8d8c1ade28ad331b65827aa148e65515acb4c6725f876257fa5","size":2551038,"url":")" +
          row.files[0].url + R"("})");
  EXPECT_EQ(*json::write_compact(value.find("voices")->items()[1]),
            R"({"id":1,"name":"am_michael"})");
  EXPECT_EQ(
      *json::write_compact(backends_value().items()[2]),
      R"({"description":"Kokoro INT8 synthesis through OpenVINO GenAI 2026.4 or newer","kind":"kokoro-genai","name":"OpenVINO GenAI Kokoro"})");
  EXPECT_EQ(models_value(models()).items().size(), 4u);
}

TEST(CatalogJson, AddressThatIsNotUtf8CannotBeWritten) {
  Addresses a = Addresses::defaults();
  // The byte 0xFF never occurs in UTF-8, so writing fails and pretty_listing returns an error
  // instead of a listing.
  a.hub = "https://bad\xff";
  EXPECT_FALSE(pretty_listing(build_models(a)));
}

}  // namespace
}  // namespace kestrune::catalog
