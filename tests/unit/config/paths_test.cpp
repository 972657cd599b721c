/*
 * Tests AppPaths::discover against injected environments. RecordingEnv counts every variable
 * lookup, so the tests check the XDG, HOME, USER and TMPDIR fallbacks and how often each variable
 * is read. It also tests the socket path, join, and AppPaths JSON writing and reading, including
 * exact error messages with line and column.
 */
#include "config/paths.hpp"

#include <gtest/gtest.h>

#include <map>

namespace kestrune::paths {
namespace {

using Env = std::map<std::string, std::string>;

struct EnvCase {
  std::string name;
  Env env;
  AppPaths expected;
};

// An environment that records every lookup, so a test can see what was read and how often.
struct RecordingEnv {
  Env vars;
  std::map<std::string, int> reads;
  // The returned lambda captures this, so the RecordingEnv must outlive the Environment. The count
  // rises before the lookup, so missing variables are counted too.
  Environment lookup() {
    return [this](std::string_view name) -> std::optional<std::string> {
      ++reads[std::string(name)];
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST(AppPathsDiscover, EnvironmentTable) {
  const Env base = {{"HOME", "/home/a"}, {"USER", "a"}};
  // Copies base, applies the overrides, then removes the unset names. For example, plus({},
  // {"HOME"}) leaves only USER.
  auto plus = [&](Env extra, std::vector<std::string> unset = {}) {
    Env e = base;
    for (auto& [k, v] : extra) e[k] = v;
    for (auto& k : unset) e.erase(k);
    return e;
  };
  // The fields are config_file, data_dir, cache_dir, state_dir and runtime_dir. Without
  // XDG_RUNTIME_DIR, runtime falls back to TMPDIR or /tmp plus kestrune-USER.
  const AppPaths home_a{"/home/a/.config/kestrune/config.toml", "/home/a/.local/share/kestrune",
                        "/home/a/.cache/kestrune", "/home/a/.local/state/kestrune",
                        "/tmp/kestrune-a/kestrune"};
  auto home_a_with = [&](auto change) {
    AppPaths p = home_a;
    change(p);
    return p;
  };
  // An unset HOME becomes "." but an empty one joins to nothing, giving relative paths. Empty XDG
  // values and an empty TMPDIR are joined as well rather than skipped, values are not trimmed, and
  // a missing USER becomes "unknown".
  for (const EnvCase& c : std::vector<EnvCase>{
           {"home and user only", base, home_a},
           {"HOME unset",
            plus({}, {"HOME"}),
            {"./.config/kestrune/config.toml", "./.local/share/kestrune", "./.cache/kestrune",
             "./.local/state/kestrune", "/tmp/kestrune-a/kestrune"}},
           {"HOME empty",
            plus({{"HOME", ""}}),
            {".config/kestrune/config.toml", ".local/share/kestrune", ".cache/kestrune",
             ".local/state/kestrune", "/tmp/kestrune-a/kestrune"}},
           {"HOME with trailing slash",
            plus({{"HOME", "/h/"}}),
            {"/h/.config/kestrune/config.toml", "/h/.local/share/kestrune", "/h/.cache/kestrune",
             "/h/.local/state/kestrune", "/tmp/kestrune-a/kestrune"}},
           {"all XDG variables",
            plus({{"XDG_CONFIG_HOME", "/c"},
                  {"XDG_DATA_HOME", "/d"},
                  {"XDG_CACHE_HOME", "/k"},
                  {"XDG_STATE_HOME", "/s"},
                  {"XDG_RUNTIME_DIR", "/run/user/1000"}}),
            {"/c/kestrune/config.toml", "/d/kestrune", "/k/kestrune", "/s/kestrune",
             "/run/user/1000/kestrune"}},
           {"runtime dir ignores USER and TMPDIR",
            plus({{"XDG_RUNTIME_DIR", "/run/user/1000"}, {"TMPDIR", "/var/tmp"}}, {"USER"}),
            home_a_with([](AppPaths& p) { p.runtime_dir = "/run/user/1000/kestrune"; })},
           {"USER unset", plus({}, {"USER"}),
            home_a_with([](AppPaths& p) { p.runtime_dir = "/tmp/kestrune-unknown/kestrune"; })},
           {"USER empty", plus({{"USER", ""}}),
            home_a_with([](AppPaths& p) { p.runtime_dir = "/tmp/kestrune-/kestrune"; })},
           {"USER invalid UTF-8", plus({{"USER", "a\xff\xe2\x82z"}}), home_a_with([](AppPaths& p) {
              p.runtime_dir = "/tmp/kestrune-a\xef\xbf\xbd\xef\xbf\xbdz/kestrune";
            })},
           {"TMPDIR set", plus({{"TMPDIR", "/var/tmp"}}),
            home_a_with([](AppPaths& p) { p.runtime_dir = "/var/tmp/kestrune-a/kestrune"; })},
           {"TMPDIR empty", plus({{"TMPDIR", ""}}),
            home_a_with([](AppPaths& p) { p.runtime_dir = "kestrune-a/kestrune"; })},
           {"XDG_CONFIG_HOME empty", plus({{"XDG_CONFIG_HOME", ""}}),
            home_a_with([](AppPaths& p) { p.config_file = "kestrune/config.toml"; })},
           {"XDG_DATA_HOME empty", plus({{"XDG_DATA_HOME", ""}}),
            home_a_with([](AppPaths& p) { p.data_dir = "kestrune"; })},
           {"XDG_CACHE_HOME relative", plus({{"XDG_CACHE_HOME", "rel/cache"}}),
            home_a_with([](AppPaths& p) { p.cache_dir = "rel/cache/kestrune"; })},
           {"XDG_STATE_HOME with blanks", plus({{"XDG_STATE_HOME", " /s "}}),
            home_a_with([](AppPaths& p) { p.state_dir = " /s /kestrune"; })},
           {"XDG_RUNTIME_DIR empty", plus({{"XDG_RUNTIME_DIR", ""}}),
            home_a_with([](AppPaths& p) { p.runtime_dir = "kestrune"; })},
           {"nothing set",
            Env{},
            {"./.config/kestrune/config.toml", "./.local/share/kestrune", "./.cache/kestrune",
             "./.local/state/kestrune", "/tmp/kestrune-unknown/kestrune"}},
       }) {
    RecordingEnv env{c.env, {}};
    AppPaths got = AppPaths::discover(env.lookup());
    EXPECT_EQ(got, c.expected) << c.name << "\n got " << got.config_file << " | " << got.data_dir
                               << " | " << got.cache_dir << " | " << got.state_dir << " | "
                               << got.runtime_dir;
    // Every variable that was looked up was read exactly once.
    for (const auto& [var, count] : env.reads) EXPECT_EQ(count, 1) << c.name << ": " << var;
    bool runtime_set = c.env.count("XDG_RUNTIME_DIR") > 0;
    // USER is read only when XDG_RUNTIME_DIR is absent, because it only names the fallback runtime
    // directory.
    EXPECT_EQ(env.reads.count("USER"), runtime_set ? 0u : 1u) << c.name;
  }
}

TEST(AppPaths, Socket) {
  RecordingEnv env{{{"HOME", "/home/a"}, {"USER", "a"}}, {}};
  // The socket is control.sock inside the runtime directory; here that is the /tmp fallback for
  // user a.
  EXPECT_EQ(AppPaths::discover(env.lookup()).socket(), "/tmp/kestrune-a/kestrune/control.sock");
}

TEST(Join, OrdinaryPathJoining) {
  // Trailing slashes are not doubled, an empty base yields the second part, and an absolute second
  // part replaces the base.
  EXPECT_EQ(join("a", "b"), "a/b");
  EXPECT_EQ(join("a/", "b"), "a/b");
  EXPECT_EQ(join("", "b"), "b");
  EXPECT_EQ(join("a", "/b"), "/b");
  EXPECT_EQ(join("/", "b"), "/b");
}

const AppPaths kSample{"/c/kestrune/config.toml", "/d/kestrune", "/k/kestrune", "/s/kestrune",
                       "/r/kestrune"};

// The JSON has no spaces and lists the fields in declaration order, and reading it back must give
// the same paths.
TEST(AppPathsJson, CompactTextInFieldOrder) {
  EXPECT_EQ(*kSample.to_json(),
            "{\"config_file\":\"/c/kestrune/config.toml\",\"data_dir\":\"/d/kestrune\","
            "\"cache_dir\":\"/k/kestrune\",\"state_dir\":\"/s/kestrune\","
            "\"runtime_dir\":\"/r/kestrune\"}");
  auto back = AppPaths::from_json_text(*kSample.to_json());
  ASSERT_TRUE(back) << back.error().render();
  EXPECT_EQ(*back, kSample);
}

// A path with a byte that is not valid UTF-8 makes to_json fail rather than produce text.
TEST(AppPathsJson, NonUtf8PathIsRefusedOnWriting) {
  AppPaths p = kSample;
  p.state_dir = "/s/\xff";
  auto text = p.to_json();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().render(), "path contains invalid UTF-8 characters");
}

// Unknown members, even nested ones, are ignored, and field order does not matter. Missing-field
// errors point at the closing brace: column 72 is the final brace of that 72-character text. Type
// errors point at the last character of the value: null spans columns 16 to 19.
TEST(AppPathsJson, ReadingRules) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads as kSample
  };
  const std::string all =
      "\"config_file\":\"/c/kestrune/config.toml\",\"data_dir\":\"/d/kestrune\","
      "\"cache_dir\":\"/k/kestrune\",\"state_dir\":\"/s/kestrune\",\"runtime_dir\":\"/r/kestrune\"";
  for (const Case& c : std::vector<Case>{
           {"{" + all + "}", ""},
           {"{\"extra\":{\"x\":[1,2]}," + all + "}", ""},
           {"{\"runtime_dir\":\"/r/kestrune\",\"state_dir\":\"/s/kestrune\",\"cache_dir\":"
            "\"/k/kestrune\",\"data_dir\":\"/d/kestrune\",\"config_file\":"
            "\"/c/kestrune/config.toml\"}",
            ""},
           {"{\"config_file\":\"/c\",\"data_dir\":\"/d\",\"cache_dir\":\"/k\","
            "\"runtime_dir\":\"/r\"}",
            "missing field `state_dir` at line 1 column 72"},
           {"{}", "missing field `config_file` at line 1 column 2"},
           {"{" + all + ",\"data_dir\":\"/x\"}", "duplicate field `data_dir` at line 1 column 156"},
           {"{\"config_file\":1}",
            "invalid type: integer `1`, expected path string at line 1 column 16"},
           {"{\"config_file\":null}",
            "invalid type: unit value, expected path string at line 1 column 19"},
           {"[]", "invalid type: sequence, expected struct AppPaths at line 1 column 2"},
       }) {
    auto r = AppPaths::from_json_text(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().render();
      EXPECT_EQ(*r, kSample);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().render(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace kestrune::paths
