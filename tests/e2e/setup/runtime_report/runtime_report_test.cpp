// `setup runtime` without a selection, run through the built program without a terminal: the
// report in text and JSON form over the audio.cpp and OpenVINO stand-ins. The program reads this
// machine's own PCI bus, so nothing here depends on which accelerators it has.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <sstream>

#include "base/json.hpp"
#include "support/harness.hpp"
#include "support/openvino_support.hpp"
#include "support/pty.hpp"

namespace kestrune::testing {
namespace {

class RuntimeReportHome : public TempHome {
 public:
  RuntimeReportHome() {
    prepend_path(fakes_dir() + "/bin");
    env["FAKE_PW_DUMP_EXIT"] = "1";
    env["KESTRUNE_OPENVINO_LIBRARY"] = openvino_fake_dir() + "/libopenvino_c.so";
    env["KESTRUNE_OPENVINO_PLUGINS"] = openvino_fake_dir() + "/plugins.xml";
    env["AUDIOCPP_FAKE_PID_FILE"] = root() + "/provider-pids";
  }
  // A saved configuration that names the audio.cpp stand-in, so its rows are probed for real.
  std::string save_stand_in_config() const {
    const std::string config = "[backend]\nruntime = \"default\"\ndevice = \"cpu\"\nlibrary = \"" +
                               fakes_build_dir() + "/audiocpp/libaudiocpp.so\"\n";
    std::filesystem::create_directories(config_dir());
    write_file(config_file(), config);
    return config;
  }
  // The provider probes the run started; each must be gone once the command has returned.
  std::vector<pid_t> provider_probes() const {
    std::vector<pid_t> pids;
    if (!exists(root() + "/provider-pids")) return pids;
    std::istringstream in(read_file(root() + "/provider-pids"));
    for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
    return pids;
  }
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool keys_sorted(const json::Value& v) {
  if (v.is_array())
    for (const json::Value& item : v.items())
      if (!keys_sorted(item)) return false;
  if (!v.is_object()) return true;
  const json::Value::Object& m = v.members();
  for (size_t i = 0; i < m.size(); ++i)
    if ((i != 0 && !(m[i - 1].key < m[i].key)) || !keys_sorted(m[i].value)) return false;
  return true;
}

TEST(SetupRuntimeReport, WithoutATerminalPrintsTheTextReportAndWritesNoConfiguration) {
  RuntimeReportHome home;
  RunResult r = run_kestrune(home, {"setup", "runtime"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> out = lines(r.out);
  ASSERT_GT(out.size(), 3u);
  EXPECT_EQ(out[0], "Kestrune runtime catalog");
  EXPECT_EQ(out[1], "");
  EXPECT_TRUE(out[2].starts_with("Recommendation: ")) << out[2];
  const std::string report = r.out;
  for (const char* text :
       {"\ndefault / auto: supported=true ", "\nopenvino / npu: supported=true ", "\nBackends:\n",
        "\nSupported runtime capabilities: cpu, cuda, vulkan, hip, openvino\n",
        "\nSelected OpenVINO C library: ", "\n\nRuntime and device choices:\n",
        "\n  default    auto, cpu                 runtime not loadable\n",
        "\n  openvino   auto, cpu, gpu, npu       runtime installed (device accessibility checked "
        "by `kestrune setup check`)\n",
        "\n\nCatalog models:\n  supertonic-3-gguf         434 MiB  ",
        "\n  kokoro-82m-openvino       127 MiB  ",
        "\n\nRun `kestrune setup` for guided setup with arrow-key selection.\n"
        "Run `kestrune setup model --list` to see local installation status.\n"}) {
    EXPECT_NE(report.find(text), std::string::npos) << text;
  }
  EXPECT_FALSE(exists(home.config_file()));
  EXPECT_FALSE(exists(home.config_dir()));
}

TEST(SetupRuntimeReport, JsonHasTheTwelvePairsAndSortedKeys) {
  RuntimeReportHome home;
  const std::string config = home.save_stand_in_config();
  RunResult r = run_kestrune(home, {"setup", "runtime", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(r.out.starts_with("{\n  \"backends\": [\n")) << r.out.substr(0, 80);
  ASSERT_TRUE(r.out.ends_with("\n}\n"));
  auto doc = json::parse(r.out);
  ASSERT_TRUE(doc) << doc.error().render();
  EXPECT_TRUE(keys_sorted(*doc));
  std::vector<std::string> pairs;
  for (const json::Value& row : doc->find("inventory")->items()) {
    const std::string pair =
        row.find("runtime")->as_string() + "/" + row.find("device")->as_string();
    pairs.push_back(pair);
    SCOPED_TRACE(pair);
    EXPECT_EQ(row.find("configured")->as_bool(), pair == "default/cpu");
    // The stand-ins load and answer for every row.
    EXPECT_TRUE(row.find("loadable")->as_bool());
  }
  EXPECT_EQ(pairs, (std::vector<std::string>{"default/auto", "default/cpu", "cuda/auto", "cuda/gpu",
                                             "vulkan/auto", "vulkan/gpu", "hip/auto", "hip/gpu",
                                             "openvino/auto", "openvino/cpu", "openvino/gpu",
                                             "openvino/npu"}));
  EXPECT_TRUE(doc->find("loader_environment")->is_null());
  EXPECT_EQ(doc->find("libraries")->find("runtime_loadable")->find("default")->as_bool(), true);
  EXPECT_EQ(read_file(home.config_file()), config);
  // One provider probe for each of the eight audio.cpp rows, none of them still running.
  const std::vector<pid_t> probes = home.provider_probes();
  EXPECT_EQ(probes.size(), 8u);
  for (pid_t pid : probes) EXPECT_TRUE(gone_or_zombie(pid)) << "probe " << pid << " survived";
}

// --apply without a selection selects nothing: it is still the report.
TEST(SetupRuntimeReport, ApplyAloneIsTheTextReport) {
  RuntimeReportHome home;
  RunResult r = run_kestrune(home, {"setup", "runtime", "--apply"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Kestrune runtime catalog\n\nRecommendation: ")) << r.out;
  EXPECT_FALSE(exists(home.config_file()));
}

TEST(SetupRuntimeReport, JsonOnATerminalIsStillTheJsonReport) {
  RuntimeReportHome home;
  PtyProcess p({kestrune_binary(), "setup", "runtime", "--json"}, home.envp(), 80, 24);
  ASSERT_TRUE(p.started());
  // The document's closing brace, read before the exit so that none of it is left unread.
  EXPECT_TRUE(p.read_until("\r\n}\r\n")) << p.output();
  EXPECT_EQ(p.wait(), 0) << p.output();
  // The terminal turns each line feed into a carriage return and a line feed.
  std::string out;
  for (char c : p.output())
    if (c != '\r') out += c;
  auto doc = json::parse(out);
  ASSERT_TRUE(doc) << doc.error().render() << "\n" << out.substr(0, 200);
  EXPECT_EQ(doc->find("inventory")->items().size(), 12u);
  EXPECT_FALSE(exists(home.config_file()));
}

TEST(SetupRuntimeReport, InvalidConfigurationIsNotedByTheEntryOnlyAndLeftAlone) {
  RuntimeReportHome home;
  std::filesystem::create_directories(home.config_dir());
  write_file(home.config_file(), "bogus = 1\n");
  RunResult r = run_kestrune(home, {"setup", "runtime", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(json::parse(r.out)) << r.out.substr(0, 200);
  EXPECT_TRUE(r.err.starts_with("kestrune setup: the existing configuration is invalid")) << r.err;
  EXPECT_EQ(read_file(home.config_file()), "bogus = 1\n");
}

TEST(SetupRuntimeReport, UnreadableConfigurationFailsWithNothingOnStandardOutput) {
  RuntimeReportHome home;
  std::filesystem::create_directories(home.config_file());
  RunResult r = run_kestrune(home, {"setup", "runtime"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("kestrune: read config " + home.config_file() + ": ")) << r.err;
}

}  // namespace
}  // namespace kestrune::testing
