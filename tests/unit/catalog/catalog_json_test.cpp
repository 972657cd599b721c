#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config/catalog.hpp"

namespace kestrune::catalog {
namespace {

std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(KESTRUNE_SOURCE_DIR) + "/tests/fixtures/catalog/" + name,
                   std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(CatalogJson, PrettyListingMatchesGolden) {
  std::string listing = pretty_listing(build_models(Addresses::defaults()));
  EXPECT_EQ(listing + "\n", read_fixture("listing.json"));
}

TEST(CatalogJson, ListingHasThirtyOneMembersPerRowAndNoLabel) {
  nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(pretty_listing(models()));
  ASSERT_EQ(parsed.size(), 4u);
  EXPECT_EQ(parsed[0]["id"], "supertonic-3-gguf");
  for (const auto& row : parsed) {
    EXPECT_EQ(row.size(), 31u);
    EXPECT_FALSE(row.contains("label"));
    EXPECT_FALSE(row.contains("min_genai_version"));
    EXPECT_EQ(row.begin().key(), "id");
    EXPECT_EQ((--row.end()).key(), "files");
  }
}

TEST(CatalogJson, ValueFormSortsMembers) {
  nlohmann::json row = to_value(*model("kokoro-82m-openvino"));
  std::vector<std::string> keys;
  for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.front(), "artifact_revision");
  EXPECT_EQ(keys.back(), "voices");
  EXPECT_EQ(keys.size(), 31u);
  EXPECT_EQ(row["files"][0].dump(),
            R"({"path":"openvino_model.xml","sha256":"a04d5d91e8d6f8d8c1ade28ad331b65827aa148e65515acb4c6725f876257fa5","size":2551038,"url":")" +
                model("kokoro-82m-openvino")->files[0].url + R"("})");
  EXPECT_EQ(row["voices"][1].dump(), R"({"id":1,"name":"am_michael"})");
  EXPECT_EQ(row["steps"], 0);
  EXPECT_EQ(row["npu_capable"], true);
  EXPECT_EQ(backends_value()[2].dump(),
            R"({"description":"Kokoro INT8 synthesis through OpenVINO GenAI 2026.4 or newer","kind":"kokoro-genai","name":"OpenVINO GenAI Kokoro"})");
  EXPECT_EQ(models_value(models()).size(), 4u);
}

}  // namespace
}  // namespace kestrune::catalog
