// `config get`, `set` and `unset` through the binary: values read back, rejections that leave the
// file byte for byte as it was, and the largest byte limit surviving every save.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/config/config_fixture.hpp"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;

// A home with no configuration file: `config get` must print the defaults as indented JSON whose
// members sort by name at every depth, and reading alone must create neither the file nor its
// directory, checked at the end.
TEST(ConfigGet, FreshAccountPrintsDefaultsAndCreatesNothing) {
  ConfigHome home;
  RunResult all = home.config({"get"});
  ASSERT_EQ(all.status, 0) << all.err;
  // Only the first 34 bytes are compared, enough to show the document opens with the audio table
  // and its device; the rest is checked by member order and by sorting.
  EXPECT_EQ(all.out.substr(0, 34), "{\n  \"audio\": {\n    \"device\": \"defa");
  // Each pair sorts by bytes: top-level tables in name order, and within backend device_id before
  // fallback, and library before library_dirs because a prefix sorts first.
  EXPECT_LT(all.out.find("\"audio\""), all.out.find("\"backend\""));
  EXPECT_LT(all.out.find("\"daemon\""), all.out.find("\"model\""));
  EXPECT_LT(all.out.find("\"device_id\""), all.out.find("\"fallback\""));
  EXPECT_LT(all.out.find("\"library\""), all.out.find("\"library_dirs\""));
  EXPECT_EQ(all.out.back(), '\n');
  // ordered_json keeps members in the order they were parsed, so the sort check sees the printed
  // order rather than one re-sorted by the parser.
  expect_sorted_everywhere(nlohmann::ordered_json::parse(all.out), "config");

  // Arguments after "config" and the exact standard output expected for them.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // A plain get prints a string bare, --json prints it quoted, an unset library prints null, the
  // default voice prints the index 0, and a table prints as an indented object.
  for (const Case& c :
       {Case{{"get", "backend.kind"}, "audiocpp\n"},
        Case{{"get", "backend.kind", "--json"}, "\"audiocpp\"\n"},
        Case{{"get", "backend.library"}, "null\n"}, Case{{"get", "model.voice"}, "0\n"},
        Case{{"get", "backend.runtime"}, "default\n"},
        Case{{"get", "daemon"}, "{\n  \"max_text_bytes\": 65536\n}\n"}}) {
    RunResult r = home.config(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[1];
    EXPECT_EQ(r.err, "");
  }
  // Getting a whole table prints it as an object; its first 34 bytes show device followed by
  // device_id.
  RunResult table = home.config({"get", "backend"});
  EXPECT_EQ(table.out.substr(0, 34), "{\n  \"device\": \"auto\",\n  \"device_id");
  // After every get above, neither the file nor its conf directory may exist.
  EXPECT_FALSE(exists(home.path()));
  EXPECT_FALSE(exists(home.root() + "/conf"));
}

// The file holds an option named "a.b", yet backend.options.a.b is still unknown; the empty key, a
// trailing dot and a path below a scalar (backend.kind.x) fail the same way, with status 1 and
// nothing on standard output.
TEST(ConfigGet, UnknownKeys) {
  ConfigHome home;
  home.write("[backend.options]\n\"a.b\" = \"v\"\n");
  for (std::string key :
       {"backend.nope", "", "backend.kind.x", "backend.", "backend.options.a.b"}) {
    RunResult r = home.config({"get", key});
    EXPECT_EQ(r.status, 1) << key;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kestrune: unknown config key\n") << key;
  }
}

// One refused command: the test name, the arguments after "config", and the message expected after
// "kestrune: ".
struct Rejected {
  std::string name;
  std::vector<std::string> args;
  std::string message;
};

// Prints only the name, so a failing case is shown by name rather than by its raw bytes.
void PrintTo(const Rejected& r, std::ostream* os) { *os << r.name; }

// Shared tail of the two option-name messages below.
const std::string kOptionName = " must be non-empty and have no surrounding whitespace";

// Every entry runs twice, on a hand-written file and on no file. Values starting with '-' follow
// "--" so they are not read as options. threads fails on -1 as a digit while model.steps takes -5
// (see ValuesReadBackThroughGet); 65 parses and fails the 1 to 64 check, but 65536 already fails
// parsing. 2147483648 and -2147483649 lie just outside the 32-bit signed range, and
// 18446744073709551616 is one past the largest unsigned 64-bit value. Key names are case-sensitive
// (CaseOfKey).
const std::vector<Rejected> kRejected = {
    {"Threads65", {"set", "backend.threads", "65"}, "backend threads must be between 1 and 64"},
    {"ThreadsNegative", {"set", "--", "backend.threads", "-1"}, "invalid digit found in string"},
    {"ThreadsEmpty", {"set", "backend.threads", ""}, "cannot parse integer from empty string"},
    {"ThreadsSpace", {"set", "backend.threads", " 4"}, "invalid digit found in string"},
    {"ThreadsTooLarge",
     {"set", "backend.threads", "65536"},
     "number too large to fit in target type"},
    {"StepsTooLarge",
     {"set", "model.steps", "2147483648"},
     "number too large to fit in target type"},
    {"StepsTooSmall",
     {"set", "--", "model.steps", "-2147483649"},
     "number too small to fit in target type"},
    {"LonePlus", {"set", "model.steps", "+"}, "invalid digit found in string"},
    {"BytesTooLarge",
     {"set", "daemon.max_text_bytes", "18446744073709551616"},
     "number too large to fit in target type"},
    {"RuntimeSpace",
     {"set", "backend.runtime", " cuda"},
     "backend runtime must be default, cuda, vulkan, hip, or openvino"},
    {"Fallback", {"set", "backend.fallback", "never"}, "backend fallback must be error or cpu"},
    {"DeviceIndex",
     {"set", "backend.device_id", "1"},
     "backend device_id is only valid with runtime cuda, vulkan, or hip"},
    {"GpuOnDefault",
     {"set", "backend.device", "gpu"},
     "backend device gpu is invalid for runtime Default"},
    {"EmptyVoice", {"set", "model.voice", ""}, "voice must not be empty"},
    {"UnknownVoice",
     {"set", "model.voice", "Q9"},
     "voice Q9 is unavailable; choose M1 (0), M2 (1), M3 (2), M4 (3), M5 (4), F1 (5), F2 (6), F3 "
     "(7), F4 (8), F5 (9)"},
    {"DeviceNumber",
     {"set", "audio.device", "42"},
     "output device must be default or pipewire:<node.name>"},
    {"DeviceEmptyNode",
     {"set", "audio.device", "pipewire:"},
     "use pipewire:<node.name>, not an empty name or numeric object ID"},
    {"BackendOptionName",
     {"set", "backend.options.", "x"},
     "config option name after backend.options." + kOptionName},
    {"ModelOptionName",
     {"unset", "model.options. a"},
     "config option name after model.options." + kOptionName},
    {"ModelOptionsWithoutDot",
     {"set", "model.options", "x"},
     "unknown or unsupported config key model.options"},
    {"CaseOfKey", {"unset", "backend.Kind"}, "unknown or unsupported config key backend.Kind"},
    {"BadOptionKey", {"set", "backend.options.-x", "1"}, "backend option key \"-x\" is invalid"},
    {"OptionNewline",
     {"set", "backend.options.x", "a\nb"},
     "backend option \"x\" contains a newline or NUL byte"},
};

// Parameterised over kRejected.
class ConfigRejection : public ::testing::TestWithParam<Rejected> {};

TEST_P(ConfigRejection, LeavesAHandWrittenFileByteForByte) {
  ConfigHome home;
  home.write(kHandWritten);
  RunResult r = home.config(GetParam().args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kestrune: " + GetParam().message + "\n");
  EXPECT_EQ(read_file(home.path()), kHandWritten);
  EXPECT_FALSE(exists(home.root() + "/conf/config.toml.tmp"));
}

// On a fresh home a refusal must not even create the conf directory.
TEST_P(ConfigRejection, LeavesAnAbsentFileAbsent) {
  ConfigHome home;
  RunResult r = home.config(GetParam().args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kestrune: " + GetParam().message + "\n");
  EXPECT_FALSE(exists(home.root() + "/conf"));
}

// Test names come from Rejected::name, so each must be unique and usable as an identifier.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigRejection, ::testing::ValuesIn(kRejected),
                         [](const auto& info) { return info.param.name; });

// Returns standard output even when the status is not zero; the failed expectation is recorded and
// the caller's comparison then fails as well.
std::string get(const ConfigHome& home, const std::string& key, bool json = false) {
  std::vector<std::string> args{"get", key};
  if (json) args.push_back("--json");
  RunResult r = home.config(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// ASSERT_EQ in a void helper returns from the helper only, so the test keeps going after a failed
// set.
void set(const ConfigHome& home, const std::vector<std::string>& args) {
  RunResult r = home.config(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(ConfigSet, ValuesReadBackThroughGet) {
  ConfigHome home;
  set(home, {"set", "backend.runtime", "ROCm"});
  // ROCm is stored as hip. The runtime then moves to cuda before the device is set, because gpu is
  // refused on the default runtime (GpuOnDefault).
  EXPECT_EQ(get(home, "backend.runtime"), "hip\n");
  set(home, {"set", "backend.runtime", "cuda"});
  set(home, {"set", "backend.device", "GPU"});
  // The device keeps the case it was given.
  EXPECT_EQ(get(home, "backend.device"), "GPU\n");
  set(home, {"set", "backend.library_dirs", "/a::/b"});
  // The list splits at each colon, and the empty entry between "::" is kept: ["/a", "", "/b"].
  EXPECT_EQ(get(home, "backend.library_dirs"), "[\n  \"/a\",\n  \"\",\n  \"/b\"\n]\n");
  set(home, {"set", "model.voice", "f3"});
  // f3 is accepted although the error list spells F3, and it reads back as written; a bare index
  // reads back as that index.
  EXPECT_EQ(get(home, "model.voice"), "f3\n");
  set(home, {"set", "model.voice", "3"});
  EXPECT_EQ(get(home, "model.voice"), "3\n");
  set(home, {"set", "--", "model.steps", "-5"});
  // Negative steps are accepted; "--" keeps "-5" from being taken as an option.
  EXPECT_EQ(get(home, "model.steps"), "-5\n");
  set(home, {"set", "daemon.max_text_bytes", "0"});
  // A zero byte limit is accepted.
  EXPECT_EQ(get(home, "daemon.max_text_bytes"), "0\n");
  set(home, {"set", "model.options.speed.x", "fast "});
  // An option name may contain dots, and a trailing space in the value is kept, unlike names,
  // which may have no surrounding whitespace.
  EXPECT_EQ(get(home, "model.options"), "{\n  \"speed.x\": \"fast \"\n}\n");
  set(home, {"unset", "model.options.speed.x"});
  // Unsetting the only option leaves an empty table rather than no key.
  EXPECT_EQ(get(home, "model.options"), "{}\n");
  set(home, {"set", "audio.device", "pipewire:alsa_output.pci"});
  // The node name may contain dots.
  EXPECT_EQ(get(home, "audio.device"), "pipewire:alsa_output.pci\n");
}

TEST(ConfigSet, NewRuntimeForgetsTheProviderAndTheSameOneKeepsIt) {
  ConfigHome home;
  // A cuda backend that sets every field a runtime change could reset.
  const std::string cuda =
      "[backend]\nruntime = \"cuda\"\ndevice = \"gpu\"\ndevice_id = 1\nlibrary_dirs = [\"/x\"]\n"
      "library = \"/x/libaudiocpp.so\"\n[backend.options]\nk = \"v\"\n";
  home.write(cuda);
  const std::string before = get(home, "backend");
  set(home, {"set", "backend.runtime", "cuda"});
  // Setting the runtime it already has changes nothing in the backend table.
  EXPECT_EQ(get(home, "backend"), before);

  set(home, {"set", "backend.runtime", "vulkan"});
  // A different runtime resets device, device_id, library_dirs, library and options to their
  // defaults; threads shows 2, the default.
  EXPECT_EQ(get(home, "backend"),
            "{\n  \"device\": \"auto\",\n  \"device_id\": 0,\n  \"fallback\": \"error\",\n"
            "  \"kind\": \"audiocpp\",\n  \"library\": null,\n  \"library_dirs\": [],\n"
            "  \"openvino_library\": null,\n  \"openvino_plugins\": null,\n  \"options\": {},\n"
            "  \"runtime\": \"vulkan\",\n  \"threads\": 2\n}\n");

  // Starts again from the cuda file, so the unset below runs from the same state.
  home.write(cuda);
  set(home, {"unset", "backend.runtime"});
  // Unsetting the runtime resets the provider fields in the same way as a new runtime does.
  EXPECT_EQ(get(home, "backend.runtime"), "default\n");
  EXPECT_EQ(get(home, "backend.device"), "auto\n");
  EXPECT_EQ(get(home, "backend.options"), "{}\n");
  EXPECT_EQ(get(home, "backend.library"), "null\n");
}

// threads = 0 breaks the backend table. Every change is then refused with that table's error, even
// one to an unrelated key or one that writes the same bad value, and the file stays as it was.
TEST(ConfigSet, BrokenTableRefusesEveryChangeUntilRepaired) {
  ConfigHome home;
  const std::string broken = "[backend]\nthreads = 0\n";
  home.write(broken);
  for (std::vector<std::string> args : {std::vector<std::string>{"set", "model.name", "x"},
                                        {"unset", "audio.device"},
                                        {"set", "backend.threads", "0"}}) {
    RunResult r = home.config(args);
    EXPECT_EQ(r.err, "kestrune: backend threads must be between 1 and 64\n");
    EXPECT_EQ(read_file(home.path()), broken);
  }
  set(home, {"unset", "backend.threads"});
  // Unsetting the bad key is the one change that repairs the file; threads returns to 2, and other
  // keys can be set again.
  EXPECT_EQ(get(home, "backend.threads"), "2\n");
  set(home, {"set", "model.name", "x"});
}

// The largest unsigned 64-bit limit must survive get, get --json, the saved file, and a later
// unrelated save.
TEST(ConfigSet, LargestByteLimitRoundTrips) {
  ConfigHome home;
  set(home, {"set", "daemon.max_text_bytes", "18446744073709551615"});
  EXPECT_EQ(get(home, "daemon.max_text_bytes"), "18446744073709551615\n");
  // With --json the number is printed bare, not as a string.
  EXPECT_EQ(get(home, "daemon.max_text_bytes", true), "18446744073709551615\n");
  const std::string text = read_file(home.path());
  // The newlines around the match require the whole line, a bare integer with nothing quoted.
  EXPECT_NE(text.find("\nmax_text_bytes = 18446744073709551615\n"), std::string::npos) << text;
  set(home, {"set", "model.name", "other"});
  // An unrelated save rewrites the file and must write the number again unchanged.
  EXPECT_NE(read_file(home.path()).find("\nmax_text_bytes = 18446744073709551615\n"),
            std::string::npos);

  // An independent TOML reader agrees, when this machine has one.
  for (const char* python : {"/usr/bin/python3", "/usr/local/bin/python3"}) {
    if (!exists(python)) continue;
    // First checks whether this interpreter has tomllib, using an empty environment.
    RunResult probe = run_program({python, "-c", "import tomllib"}, {});
    if (probe.status != 0) continue;
    RunResult r =
        run_program({python, "-c",
                     "import sys, tomllib; print(tomllib.load(open(sys.argv[1], 'rb'))['daemon']"
                     "['max_text_bytes'])",
                     home.path()},
                    {});
    EXPECT_EQ(r.out, "18446744073709551615\n") << r.err;
    // Ends the test at the first interpreter with tomllib, so the skip below runs only when there
    // is none.
    return;
  }
  GTEST_SKIP() << "no Python with tomllib";
}

}  // namespace
}  // namespace kestrune::testing
