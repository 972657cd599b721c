// The product's own executable playing the provider probe role against the provider stand-in.
#include <gtest/gtest.h>

#include <algorithm>

#include "backends/audio_cpp/provider_probe.hpp"
#include "support/harness.hpp"

namespace kestrune::testing {
namespace {

// The directory holding the fake audio.cpp library and its variants, under the build tree of the
// fakes.
std::string fake_dir() { return fakes_build_dir() + "/audiocpp"; }

// Encodes a probe spec naming the library, the fake directory as its only library directory, and
// the family. If encoding fails, the failure is recorded and an empty string is returned, so the
// run then fails on decoding.
std::string spec(const std::string& library, const std::string& family) {
  auto text = audio_cpp::encode_probe_spec({library, {fake_dir()}, family});
  EXPECT_TRUE(text);
  return text ? *text : "";
}

// Counts only whole lines: a match must start the log or follow a line feed, and it includes its
// own line feed. For example, in "registry_free\nx_registry_free\n" the count is 1, because the
// second match is preceded by 'x'. The search resumes past each match.
std::size_t count_lines(const std::string& log, const std::string& line) {
  std::size_t n = 0, at = 0;
  std::string wanted = line + "\n";
  while ((at = log.find(wanted, at)) != std::string::npos) {
    if (at == 0 || log[at - 1] == '\n') ++n;
    at += wanted.size();
  }
  return n;
}

// One probe run. `directives` goes to AUDIOCPP_FAKE_DIRECTIVES, `status` is the expected exit
// status, and `registry_frees` is how many "registry_free" lines the fake's call log must hold.
struct RoleCase {
  const char* name;
  const char* variant;  // "" for the ordinary stand-in
  const char* family;
  const char* directives;
  const char* abi;  // "" keeps the stand-in's own version
  int status;
  std::string err;  // the whole of standard error; a trailing "…" compares a prefix
  int registry_frees;
};

class ProviderProbeRole : public ::testing::TestWithParam<RoleCase> {};

// Runs the executable's hidden `__audiocpp-probe` command. Standard output must stay empty,
// standard error must match in full or by prefix, and the count of registry frees shows whether a
// registry that was created was also released.
TEST_P(ProviderProbeRole, ExitsWithItsStatusAndOneErrorLine) {
  const RoleCase& c = GetParam();
  TempHome home;
  TempDir dir;
  // A non-empty variant picks the library built under variants/<variant> instead of the ordinary
  // one.
  std::string library = std::string(c.variant).empty()
                            ? fake_dir() + "/libaudiocpp.so"
                            : fake_dir() + "/variants/" + c.variant + "/libaudiocpp.so";
  home.env["AUDIOCPP_FAKE_DIRECTIVES"] = c.directives;
  home.env["AUDIOCPP_FAKE_LOG"] = dir / "calls.log";
  if (*c.abi) home.env["AUDIOCPP_FAKE_ABI"] = c.abi;
  RunResult r = run_kestrune(home, {"__audiocpp-probe", "--spec", spec(library, c.family)});
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.out, "");
  // The ellipsis is three bytes in UTF-8, so dropping size() - 3 bytes leaves exactly the prefix
  // that standard error must begin with.
  if (c.err.ends_with("…"))
    EXPECT_TRUE(r.err.starts_with(c.err.substr(0, c.err.size() - 3))) << r.err;
  else
    EXPECT_EQ(r.err, c.err);
  // A run that never wrote the log counts as zero frees.
  std::string log = exists(dir / "calls.log") ? read_file(dir / "calls.log") : "";
  EXPECT_EQ(count_lines(log, "registry_free"), static_cast<std::size_t>(c.registry_frees)) << log;
}

// Cases append the registered names and ")\n". The "one-family" variant yields "…(registered:
// supertonic)\n", and "families 0" yields "…(registered: )\n".
const std::string missing_family =
    "kestrune: audio.cpp provider is missing required model family kokoro_tts; install a "
    "provider built with that family (registered: ";

// 256 families pass and 257 fail. The cases expecting zero frees are the unsupported family name,
// a null registry, a provider without family discovery and an old ABI. Every other case, passing
// or failing, expects exactly one free.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProviderProbeRole,
    ::testing::Values(
        RoleCase{"Supertonic", "", "supertonic", "", "", 0, "", 1},
        RoleCase{"Kokoro", "", "kokoro", "", "", 0, "", 1},
        RoleCase{"UnsupportedFamily", "", "vits", "", "", 1,
                 "kestrune: unsupported audio.cpp model family \"vits\" (supertonic, kokoro)\n", 0},
        RoleCase{"MissingFamily", "one-family", "kokoro", "", "", 1,
                 missing_family + "supertonic)\n", 1},
        RoleCase{"NoFamiliesRegistered", "", "kokoro", "families 0", "", 1, missing_family + ")\n",
                 1},
        RoleCase{"ExactlyTheLimit", "", "supertonic", "families 256", "", 0, "", 1},
        RoleCase{"OverTheLimit", "", "supertonic", "families 257", "", 1,
                 "kestrune: audio.cpp registry exceeds 256 model families\n", 1},
        RoleCase{"NameFails", "", "supertonic", "family_fail 1", "", 1,
                 "kestrune: audio.cpp family discovery failed at index 1\n", 1},
        RoleCase{"NameIsNull", "", "supertonic", "family_null 1", "", 1,
                 "kestrune: audio.cpp family discovery failed at index 1\n", 1},
        RoleCase{"NameIsNotUtf8", "", "supertonic", "family_bad_utf8 0", "", 1,
                 "kestrune: invalid provider family name: invalid utf-8 sequence\n", 1},
        RoleCase{"RegistryStatus", "", "supertonic", "registry_status 5", "", 1,
                 "kestrune: audio.cpp registry creation failed (5)\n", 1},
        RoleCase{"RegistryNull", "", "supertonic", "null_registry", "", 1,
                 "kestrune: audio.cpp registry creation failed (0)\n", 0},
        RoleCase{"WithoutFamilyDiscovery", "no-families", "supertonic", "", "", 1,
                 "kestrune: provider lacks model-family discovery: …", 0},
        RoleCase{"OldInterface", "", "supertonic", "", "0x000009", 1,
                 "kestrune: audio.cpp ABI 0.0.9 is incompatible; expected 0.1 or newer with the "
                 "same major\n",
                 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProviderProbeRoleSpec, UnreadableSpecIsTheDecodeError) {
  TempHome home;
  RunResult r = run_kestrune(home, {"__audiocpp-probe", "--spec", R"({"library":"x"})"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "kestrune: decode audio.cpp provider probe spec: missing field `library_dirs` at "
            "line 1 column 15\n");
}

// The log must show that the family count was asked for but never name 0. The limit is therefore
// checked before any family name is read.
TEST(ProviderProbeRoleSpec, OverTheLimitReadsNoName) {
  TempHome home;
  TempDir dir;
  home.env["AUDIOCPP_FAKE_DIRECTIVES"] = "families 257";
  home.env["AUDIOCPP_FAKE_LOG"] = dir / "calls.log";
  RunResult r = run_kestrune(
      home, {"__audiocpp-probe", "--spec", spec(fake_dir() + "/libaudiocpp.so", "supertonic")});
  EXPECT_EQ(r.status, 1);
  std::string log = read_file(dir / "calls.log");
  EXPECT_NE(log.find("registry_family_count\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("registry_family 0"), std::string::npos) << log;
}

}  // namespace
}  // namespace kestrune::testing
