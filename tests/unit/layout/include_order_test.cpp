// The modules under src/ depend on each other one way only. Every `#include "..."` of a file under
// src/ names a module on a lower level, its own module, or a module on the same level along one of
// the edges listed below. A new folder under src/ gets its row in the level table.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct ModuleLevel {
  std::string_view folder;  // relative to src/; the longest matching folder names the module
  int level;
};

// Lower levels first: base <- config <- catalog, runtime <- engine <- backends <- protocol,
// wake_pause, audio_devices <- request_service <- runtime_inventory, hardware <- setup <- cli.
constexpr ModuleLevel kLevels[] = {
    {"base", 0},
    {"config", 1},
    {"catalog", 1},
    {"runtime", 1},
    {"engine", 2},
    {"backends", 3},
    {"protocol", 4},
    {"wake_pause", 4},
    {"audio_devices", 4},
    {"request_service", 4},
    {"runtime_inventory", 5},
    {"hardware", 5},
    {"setup", 6},
    {"cli", 7},
};

struct Edge {
  std::string_view from;
  std::string_view to;
};

// The only includes between different modules of one level.
constexpr Edge kSameLevelEdges[] = {
    {"catalog", "config"},
    {"runtime", "config"},
    {"request_service", "protocol"},
    {"request_service", "wake_pause"},
    {"request_service", "audio_devices"},
};

// Includes that break the order today and are on their way out; each one must still occur.
// Empty: nothing breaks the order today.
constexpr std::array<Edge, 0> kKnownExceptions{};

const ModuleLevel* module_of(const fs::path& relative) {
  const ModuleLevel* best = nullptr;
  for (const ModuleLevel& row : kLevels) {
    const fs::path folder(row.folder);
    auto [end, unused] =
        std::mismatch(folder.begin(), folder.end(), relative.begin(), relative.end());
    if (end != folder.end()) continue;
    if (best == nullptr || row.folder.size() > best->folder.size()) best = &row;
  }
  return best;
}

bool listed(const Edge* begin, const Edge* end, std::string_view from, std::string_view to) {
  return std::any_of(begin, end, [&](const Edge& e) { return e.from == from && e.to == to; });
}

// Whether a file of module `from` may include a file of module `to`, exceptions aside.
bool allowed(const ModuleLevel& from, const ModuleLevel& to) {
  if (from.folder == to.folder) return true;
  if (to.level < from.level) return true;
  if (to.level > from.level) return false;
  return listed(std::begin(kSameLevelEdges), std::end(kSameLevelEdges), from.folder, to.folder);
}

struct Include {
  fs::path file;  // relative to src/
  int line;
  std::string target;
};

fs::path source_root() { return fs::path(KESTRUNE_SOURCE_DIR) / "src"; }

std::vector<Include> project_includes() {
  static const std::regex include_line(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<Include> found;
  const fs::path root = source_root();
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string extension = entry.path().extension().string();
    if (extension != ".hpp" && extension != ".cpp" && extension != ".h" && extension != ".c")
      continue;
    std::ifstream in(entry.path());
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
      ++number;
      std::smatch match;
      if (std::regex_search(text, match, include_line))
        found.push_back(Include{fs::relative(entry.path(), root), number, match[1].str()});
    }
  }
  return found;
}

// The module folder of what an include names; none for a generated header outside src/.
std::optional<fs::path> resolved_target(const Include& include) {
  const fs::path root = source_root();
  if (fs::exists(root / include.target)) return fs::path(include.target).lexically_normal();
  const fs::path beside = include.file.parent_path() / include.target;
  if (fs::exists(root / beside)) return beside.lexically_normal();
  return std::nullopt;
}

TEST(IncludeOrder, EveryFolderUnderSrcHasALevel) {
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(source_root())) {
    if (!entry.is_regular_file()) continue;
    const fs::path relative = fs::relative(entry.path(), source_root());
    EXPECT_NE(module_of(relative), nullptr)
        << "src/" << relative.string() << " lies in a folder without a level";
  }
}

TEST(IncludeOrder, NoIncludePointsUpTheOrder) {
  const std::vector<Include> includes = project_includes();
  ASSERT_FALSE(includes.empty());
  for (const Include& include : includes) {
    const std::optional<fs::path> target = resolved_target(include);
    if (!target) continue;
    const ModuleLevel* from = module_of(include.file);
    const ModuleLevel* to = module_of(*target);
    if (from == nullptr || to == nullptr) continue;  // reported by the test above
    if (allowed(*from, *to)) continue;
    if (listed(kKnownExceptions.data(), kKnownExceptions.data() + kKnownExceptions.size(),
               from->folder, to->folder))
      continue;
    ADD_FAILURE() << "src/" << include.file.string() << ":" << include.line << " includes \""
                  << include.target << "\": " << from->folder << " (level " << from->level
                  << ") may not depend on " << to->folder << " (level " << to->level << ")";
  }
}

TEST(IncludeOrder, EveryKnownExceptionStillOccurs) {
  const std::vector<Include> includes = project_includes();
  for (const Edge& exception : kKnownExceptions) {
    const bool occurs = std::any_of(includes.begin(), includes.end(), [&](const Include& i) {
      const std::optional<fs::path> target = resolved_target(i);
      const ModuleLevel* from = module_of(i.file);
      const ModuleLevel* to = target ? module_of(*target) : nullptr;
      return from != nullptr && to != nullptr && from->folder == exception.from &&
             to->folder == exception.to;
    });
    EXPECT_TRUE(occurs) << exception.from << " no longer includes " << exception.to
                        << "; remove the exception";
  }
}

// The decisions the tables encode, spelled out: what may depend on what.
struct Dependency {
  std::string_view from;
  std::string_view to;
  bool allowed;
};

class ModuleDependency : public ::testing::TestWithParam<Dependency> {};

TEST_P(ModuleDependency, FollowsTheOrder) {
  const Dependency& d = GetParam();
  const ModuleLevel* from = module_of(fs::path(d.from) / "x.hpp");
  const ModuleLevel* to = module_of(fs::path(d.to) / "x.hpp");
  ASSERT_NE(from, nullptr);
  ASSERT_NE(to, nullptr);
  EXPECT_EQ(allowed(*from, *to), d.allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Decisions, ModuleDependency,
    ::testing::Values(
        // The engine knows backends only through the builder its callers pass.
        Dependency{"engine", "backends", false}, Dependency{"backends", "engine", true},
        Dependency{"backends/audio_cpp", "backends", true}, Dependency{"base", "config", false},
        Dependency{"config", "catalog", false}, Dependency{"catalog", "config", true},
        Dependency{"runtime", "config", true}, Dependency{"catalog", "runtime", false},
        Dependency{"runtime", "catalog", false}, Dependency{"request_service", "protocol", true},
        Dependency{"request_service", "wake_pause", true},
        Dependency{"request_service", "audio_devices", true},
        Dependency{"protocol", "request_service", false},
        Dependency{"wake_pause", "audio_devices", false},
        Dependency{"audio_devices", "protocol", false},
        Dependency{"request_service", "runtime_inventory", false},
        Dependency{"runtime_inventory", "hardware", false}, Dependency{"setup", "cli", false},
        Dependency{"cli", "setup", true}, Dependency{"cli", "base", true}));

}  // namespace
