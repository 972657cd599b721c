/*
 * Tests the audio.cpp provider binding against a fake native library that logs each call, one line
 * per call, to the file named by AUDIOCPP_FAKE_LOG. AUDIOCPP_FAKE_DIRECTIVES and AUDIOCPP_FAKE_ABI
 * switch how that library behaves. Api::load is checked to ask only for the ABI version when it
 * succeeds, and to refuse libraries with an old ABI, a missing symbol or no file.
 * create_option_map is checked for sorting its keys, for freeing its object on the first refusal,
 * for rejecting NUL bytes before any native call, and for giving a null map when it has no
 * options.
 */
#include "backends/audio_cpp/provider.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fixtures.hpp"

namespace kestrune::audio_cpp {
namespace {

using testing::TempDir;
using testing::audiocpp::fake_library;
using testing::audiocpp::fake_variant;
using testing::audiocpp::read_lines;

// Each test runs in a process of its own, so the stand-in's environment switches stay local.
class ProviderTest : public ::testing::Test {
 protected:
  // Sends the fake library's call log to this test's file and clears both switches, so each test
  // starts with a library that succeeds and reports its own ABI version.
  void SetUp() override {
    ::setenv("AUDIOCPP_FAKE_LOG", log_path.c_str(), 1);
    ::unsetenv("AUDIOCPP_FAKE_DIRECTIVES");
    ::unsetenv("AUDIOCPP_FAKE_ABI");
  }
  // The log in call order; tests compare it whole, which pins both the entry points that ran and
  // their order.
  std::vector<std::string> calls() const { return read_lines(log_path); }

  TempDir dir;
  // Declared after dir so that dir already exists when this initializer runs; swapping the two
  // members would read an unbuilt TempDir.
  std::string log_path = dir / "calls.log";
};

// The rendered messages show the packing: 0x000005 is 0.0.5 and 0x010100 is 1.1.0. A version
// passes when its major is 0 and its minor is at least 1, whatever the patch, so 0x000209 (0.2.9)
// passes.
TEST(AbiTest, VersionRule) {
  struct Case {
    std::uint32_t version;
    const char* refusal;  // nullptr when accepted
  };
  const Case cases[] = {
      {0x000100, nullptr},
      {0x000209, nullptr},
      {0x00ff00, nullptr},
      {0x000005, "audio.cpp ABI 0.0.5 is incompatible; expected 0.1 or newer with the same major"},
      {0x010100, "audio.cpp ABI 1.1.0 is incompatible; expected 0.1 or newer with the same major"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    auto r = validate_abi(c.version);
    if (c.refusal) {
      ASSERT_FALSE(r);
      // The whole rendered text is compared, so the wording of the refusal is part of what is
      // tested.
      EXPECT_EQ(r.error().render(), c.refusal);
    } else {
      EXPECT_TRUE(r);
    }
  }
}

TEST_F(ProviderTest, StandInLoadsWithEveryEntryPoint) {
  auto api = Api::load(fake_library());
  ASSERT_TRUE(api) << api.error().render();
  // Loading resolves every entry point but calls only abi_version, so the log holds that one line.
  EXPECT_EQ(calls(), (std::vector<std::string>{"abi_version"}));
}

TEST_F(ProviderTest, VariantsAreRefused) {
  struct Case {
    std::string path;
    std::string prefix;
    bool version_asked;
  };
  const Case cases[] = {
      {fake_variant("old-abi"),
       "audio.cpp ABI 0.0.5 is incompatible; expected 0.1 or newer with the same major", true},
      {fake_variant("no-result-free"), "resolve native symbol audiocpp_result_free: ", false},
      {dir / "missing.so", "load audio.cpp provider " + (dir / "missing.so") + ": ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The log is removed before each load so that calls() shows only this case's calls.
    std::remove(log_path.c_str());
    auto api = Api::load(c.path);
    ASSERT_FALSE(api);
    // Only the prefix is pinned; the rest of the message is not compared.
    EXPECT_TRUE(api.error().render().starts_with(c.prefix)) << api.error().render();
    auto log = calls();
    // Only the old-ABI library gets as far as being asked its version; the other two fail on
    // opening or on symbol lookup, before any call reaches the library.
    EXPECT_EQ(!log.empty() && log.front() == "abi_version", c.version_asked);
  }
}

TEST_F(ProviderTest, OneFamilyVariantHasEveryEntryPoint) {
  // This variant still exports every entry point that load resolves, so loading it succeeds.
  auto api = Api::load(fake_variant("one-family"));
  ASSERT_TRUE(api) << api.error().render();
}

// The reported version is run through the same rule as validate_abi, so the refusal text matches
// the table above.
TEST_F(ProviderTest, VersionFromTheEnvironmentIsJudgedToo) {
  ::setenv("AUDIOCPP_FAKE_ABI", "0x010100", 1);
  auto api = Api::load(fake_library());
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error().render(),
            "audio.cpp ABI 1.1.0 is incompatible; expected 0.1 or newer with the same major");
}

// The message carries the provider's status in parentheses and then its detail text. With
// no_detail a fixed fallback takes the detail's place, and with bad_utf8_detail the invalid bytes
// come back as U+FFFD (EF BF BD).
TEST_F(ProviderTest, StatusCheckCarriesTheProviderDetail) {
  auto api = Api::load(fake_library());
  ASSERT_TRUE(api);
  struct Case {
    const char* directives;
    const char* message;
  };
  const Case cases[] = {
      {"fail options_set k", "audio.cpp load option configuration failed (7): fake option failure"},
      {"fail options_set k;no_detail",
       "audio.cpp load option configuration failed (7): provider returned no error detail"},
      {"fail options_set k;bad_utf8_detail",
       "audio.cpp load option configuration failed (7): fake option failure \xEF\xBF\xBD here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directives);
    ::setenv("AUDIOCPP_FAKE_DIRECTIVES", c.directives, 1);
    // The "load" label is what appears in the message as "audio.cpp load option configuration
    // failed".
    auto options = create_option_map(*api, {{"k", "v"}}, "load");
    ASSERT_FALSE(options);
    EXPECT_EQ(options.error().render(), c.message);
  }
  // A status of 0 passes check, so the api is still usable after the refused calls.
  EXPECT_TRUE(api->check(0, "synthesis"));
}

TEST_F(ProviderTest, EmptyOptionMapCreatesNothing) {
  auto api = Api::load(fake_library());
  ASSERT_TRUE(api);
  auto options = create_option_map(*api, {}, "session");
  ASSERT_TRUE(options);
  // An empty map gives a null handle and never calls options_create, so the log is unchanged.
  EXPECT_EQ(*options, nullptr);
  EXPECT_EQ(calls(), (std::vector<std::string>{"abi_version"}));
}

TEST_F(ProviderTest, OptionsAreSetInKeyOrderAndTheObjectIsFreedOnTheFirstRefusal) {
  auto api = Api::load(fake_library());
  ASSERT_TRUE(api);
  ::setenv("AUDIOCPP_FAKE_DIRECTIVES", "fail options_set b", 1);
  // The keys go in as c, b, a but are set in sorted order. The refusal on b stops before c is set,
  // and the object is freed before the error returns.
  auto options = create_option_map(*api, {{"c", "3"}, {"b", "2"}, {"a", "1"}}, "session");
  ASSERT_FALSE(options);
  EXPECT_EQ(options.error().render(),
            "audio.cpp session option configuration failed (7): fake option failure");
  EXPECT_EQ(calls(), (std::vector<std::string>{"abi_version", "options_create", "options_set a=1",
                                               "options_set b=2", "options_free object"}));
}

TEST_F(ProviderTest, NulBytesAreRefusedBeforeTheProviderIsCalled) {
  auto api = Api::load(fake_library());
  ASSERT_TRUE(api);
  // The length argument keeps the embedded NUL; built from a bare literal, the string would end at
  // it.
  auto bad_key = create_option_map(*api, {{std::string("a\0b", 3), "1"}}, "load");
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().render(), "audio.cpp option name contains a NUL byte");
  auto bad_value = create_option_map(*api, {{"a", std::string("1\0", 2)}}, "load");
  ASSERT_FALSE(bad_value);
  EXPECT_EQ(bad_value.error().render(), "audio.cpp option value contains a NUL byte");
  // Neither refusal reached the library; only the load's abi_version is logged.
  EXPECT_EQ(calls(), (std::vector<std::string>{"abi_version"}));
}

TEST_F(ProviderTest, NullOptionObjectIsReported) {
  auto api = Api::load(fake_library());
  ASSERT_TRUE(api);
  ::setenv("AUDIOCPP_FAKE_DIRECTIVES", "fail options_create", 1);
  auto options = create_option_map(*api, {{"a", "1"}}, "load");
  ASSERT_FALSE(options);
  // A null object from options_create is an error of its own, named with the map's label.
  EXPECT_EQ(options.error().render(), "audio.cpp load option-map creation returned a null handle");
}

}  // namespace
}  // namespace kestrune::audio_cpp
