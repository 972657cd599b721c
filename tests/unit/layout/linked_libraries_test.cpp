// Every process start pays for each library the executable names: the program links only the C
// and C++ runtimes, fmt and utf8proc (and the sanitizers' runtimes in a sanitizer build). The
// download stack and libcrypto are opened by the operations that need them.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "support/harness.hpp"

namespace kestrune::testing {
namespace {

struct Allowed {
  std::string_view prefix;     // a soname starting with this (its version may change)
  std::string_view sanitizer;  // "" always, otherwise only in builds with this sanitizer
};

constexpr Allowed kAllowed[] = {
    {"libc.so.", ""},
    {"libm.so.", ""},
    {"libdl.so.", ""},
    {"libpthread.so.", ""},
    {"ld-linux-x86-64.so.", ""},
    {"ld-linux-aarch64.so.", ""},
    {"libstdc++.so.", ""},
    {"libgcc_s.so.", ""},
    {"libfmt.so.", ""},
    {"libutf8proc.so.", ""},
    {"libasan.so.", "address"},
    {"libubsan.so.", "undefined"},
    {"libtsan.so.", "thread"},
};

bool allowed(std::string_view soname, std::string_view sanitizers) {
  for (const Allowed& a : kAllowed) {
    if (!soname.starts_with(a.prefix)) continue;
    if (a.sanitizer.empty() || sanitizers.find(a.sanitizer) != std::string_view::npos) return true;
  }
  return false;
}

// The NEEDED entries of `binary` as readelf lists them.
std::vector<std::string> needed(const std::string& readelf, const std::string& binary) {
  RunResult r = run_program({readelf, "-d", binary}, {"LC_ALL=C"});
  EXPECT_EQ(r.status, 0) << r.err;
  static const std::regex line(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  std::vector<std::string> names;
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), line), end; it != end; ++it)
    names.push_back((*it)[1]);
  return names;
}

TEST(LinkedLibrariesTest, TheAllowListKnowsEachRuntimeAndNothingElse) {
  struct Case {
    std::string_view soname;
    std::string_view sanitizers;
    bool allowed;
  };
  const Case cases[] = {
      {"libc.so.6", "", true},
      {"libstdc++.so.6", "", true},
      {"libfmt.so.9", "", true},
      {"libutf8proc.so.2", "", true},
      {"libcurl.so.4", "", false},
      {"libcrypto.so.3", "", false},
      {"libssl.so.3", "", false},
      {"libasan.so.8", "", false},
      {"libasan.so.8", "address,undefined", true},
      {"libubsan.so.1", "address,undefined", true},
      {"libtsan.so.2", "address,undefined", false},
      {"libtsan.so.2", "thread", true},
      {"libcurl.so.4", "thread", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(allowed(c.soname, c.sanitizers), c.allowed) << c.soname << " " << c.sanitizers;
}

TEST(LinkedLibrariesTest, TheProgramNeedsOnlyTheRuntimesFmtAndUtf8proc) {
  const std::optional<std::string> readelf = find_program("readelf");
  if (!readelf) GTEST_SKIP() << "readelf (binutils) is not installed";
  const std::vector<std::string> names = needed(*readelf, kestrune_binary());
  EXPECT_FALSE(names.empty()) << "readelf listed no NEEDED entries of " << kestrune_binary();
  for (const std::string& name : names)
    EXPECT_TRUE(allowed(name, KESTRUNE_SANITIZERS)) << kestrune_binary() << " needs " << name;
}

}  // namespace
}  // namespace kestrune::testing
