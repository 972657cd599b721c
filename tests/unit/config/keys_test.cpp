/*
 * Checks the keys table against Config's JSON form. Every leaf appears in all() exactly once, and
 * the two options maps appear in collections() as prefixes ending in a dot. value_of must agree
 * with the JSON, reset must restore defaults, and find and find_collection must follow their
 * lookup rules.
 */
#include "config/keys.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kestrune::config::keys {
namespace {

// The dotted names of every leaf of a table in the configuration's JSON form; the two option maps
// are collections, named by their prefix.
void collect(const json::Value& table, const std::string& prefix, std::set<std::string>& leaves,
             std::set<std::string>& maps) {
  for (const json::Member& m : table.members()) {
    // Only an object-valued member named options counts as a collection; every other member is a
    // leaf.
    if (m.key == "options" && m.value.is_object())
      maps.insert(prefix + m.key + ".");
    else
      leaves.insert(prefix + m.key);
  }
}

TEST(KeysTable, CoversTheConfigurationsJsonFormExactly) {
  const json::Value form = Config::defaults().to_value().value();
  std::set<std::string> leaves, maps;
  for (const json::Member& table : form.members())
    collect(table.value, table.key + ".", leaves, maps);

  std::set<std::string> listed;
  // insert().second is false for a name already seen, so a key listed twice fails the test and
  // names itself.
  for (const Key& k : all()) EXPECT_TRUE(listed.insert(std::string(k.key)).second) << k.key;
  std::set<std::string> prefixes;
  for (const Collection& c : collections()) prefixes.insert(std::string(c.prefix));

  EXPECT_EQ(listed, leaves);
  EXPECT_EQ(prefixes, maps);
  // Pins the number of keys at 26.
  EXPECT_EQ(all().size(), 26u);
}

TEST(KeysTable, EveryKeyValueMatchesTheJsonForm) {
  Config config;
  config.backend.library = "/lib/x.so";
  // Non-default values give the optional library, a list with an empty entry and a named voice
  // their non-default JSON shapes.
  config.backend.library_dirs = {"/a", ""};
  config.model.voice = voices::VoiceSelection::name("F3");
  const json::Value form = config.to_value().value();
  for (const Key& k : all()) {
    // A key splits at its first dot into a table name and a field name.
    const auto dot = k.key.find('.');
    const json::Value* table = form.find(k.key.substr(0, dot));
    ASSERT_NE(table, nullptr) << k.key;
    const json::Value* field = table->find(k.key.substr(dot + 1));
    ASSERT_NE(field, nullptr) << k.key;
    EXPECT_EQ(value_of(config, k), *field) << k.key;
  }
}

TEST(KeysTable, ResetWritesTheRecordsDefault) {
  Config config;
  config.backend.threads = 0;
  config.backend.library = "/x";
  config.model.voice = voices::VoiceSelection::name("f1");
  config.daemon.max_text_bytes = 0;
  // Resetting every key, starting from several changed fields, must give back exactly the
  // defaults.
  for (const Key& k : all()) reset(config, k);
  EXPECT_EQ(config, Config::defaults());
}

TEST(KeysTable, FindsExactNamesAndPrefixes) {
  EXPECT_NE(find("backend.kind"), nullptr);
  EXPECT_EQ(find("backend.Kind"), nullptr);
  EXPECT_EQ(find("backend"), nullptr);
  ASSERT_NE(find_collection("backend.options.x"), nullptr);
  EXPECT_EQ(find_collection("backend.options.x")->prefix, "backend.options.");
  EXPECT_NE(find_collection("model.options."), nullptr);
  // find_collection matches only with the trailing dot, so "model.options" finds nothing while
  // "model.options." does.
  EXPECT_EQ(find_collection("model.options"), nullptr);
}

}  // namespace
}  // namespace kestrune::config::keys
