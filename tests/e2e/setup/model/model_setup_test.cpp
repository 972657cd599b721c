// `setup model` through the built program: the listing without a terminal, the guided form on a
// pseudo-terminal, activation after a download and `--set`, with the hub and provider stand-ins.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "catalog/catalog.hpp"
#include "e2e/setup/install_support.hpp"
#include "support/pty.hpp"

namespace kestrune::testing {
namespace {

// Runs the built program's `setup model` in private homes. Without a terminal it must print the
// shipped catalog, with or without the default-model hint. On a pseudo-terminal it drives the
// guided menus. With the test catalog and a TLS hub serving the model, it installs and activates
// "tiny", checking the saved TOML with Python's `tomllib`. Expected listings are built from the
// catalog library itself, so they follow the catalog's contents. The activation tests also check
// that a failed proof or a refused `--set` leaves the configuration byte-for-byte as it was, and
// that a change saved by another command during a download survives.
const std::string kHint =
    "Run `kestrune setup model --download supertonic-3-gguf --accept-license OpenRAIL-M` to "
    "install the compatible default model.\n";

// One tab-separated line per model: ID, backend, "acceptance-required" or "available", and
// description, in catalog order.
std::string shipped_listing() {
  std::string lines;
  for (const catalog::ModelSpec& row : catalog::build_models(catalog::Addresses::defaults())) {
    lines += row.id + "\t" + row.backend + "\t" +
             (row.requires_acceptance ? "acceptance-required" : "available") + "\t" +
             row.description + "\n";
  }
  return lines;
}

class ModelListing : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(ModelListing, WithoutATerminalListsTheCatalogAndTheDefaultHint) {
  TempHome home;
  // Both parameter forms must print the listing followed by the hint, write nothing to standard
  // error and create no configuration file.
  const RunResult r = run_kestrune(home, GetParam());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, shipped_listing() + kHint);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(exists(home.config_file()));
}

INSTANTIATE_TEST_SUITE_P(Forms, ModelListing,
                         ::testing::Values(std::vector<std::string>{"setup", "model"},
                                           std::vector<std::string>{"setup", "model",
                                                                    "--progress-format", "json"}));

TEST(ModelListing, ListAloneHasNoHint) {
  TempHome home;
  const RunResult r = run_kestrune(home, {"setup", "model", "--list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // With `--list` the output is exactly the listing, without the hint.
  EXPECT_EQ(r.out, shipped_listing());
}

TEST(ModelListing, JsonIsTheWholeCatalog) {
  TempHome home;
  const RunResult r = run_kestrune(home, {"setup", "model", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            *catalog::pretty_listing(catalog::build_models(catalog::Addresses::defaults())) + "\n");
}

// On a terminal the same command opens the model menu; leaving it cancels without a change.
TEST(GuidedModel, ProgressFormatAloneOnATerminalOpensTheModelMenu) {
  TempHome home;
  home.env["TERM"] = "xterm";
  // The terminal is given 80 columns by 24 rows; this menu runs the real binary rather than the
  // test-catalog one.
  PtyProcess p({kestrune_binary(), "setup", "model", "--progress-format", "json"}, home.envp(), 80,
               24);
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.read_until("Kestrune model")) << p.output();
  // A lone Escape leaves the menu; the program must still exit 0, print the cancel line with the
  // terminal's "\r\n" and save no configuration.
  p.write("\x1b");
  EXPECT_EQ(p.wait(), 0) << p.output();
  EXPECT_NE(p.output().find("Model setup cancelled.\r\n"), std::string::npos) << p.output();
  EXPECT_FALSE(exists(home.config_file()));
}

// A private home for the test catalog with the provider stand-in configured, and the hub serving
// the one file of model "tiny".
class ModelActivation : public ::testing::Test {
 protected:
  // Skips the test when certificates are missing. The hub is constructed only after that check,
  // since its constructor throws without them, which is why it is held in an optional.
  void SetUp() override {
    std::string why;
    if (certificate_dir(&why) == nullptr) GTEST_SKIP() << why;
    ::umask(022);
    hub.emplace();
  }

  // Puts "tiny" on the hub with `body` as its model file.
  void serve(const std::string& body) {
    // The hub serves this body under the path "model.bin", and the pin's size and digest are taken
    // from the same body.
    hub->put("model.bin", body);
    Row row;
    row.files = {pin("model.bin", body, hub->url("ok/model.bin"))};
    // The provider's Supertonic family needs a positive step count to load the model.
    row.steps = 5;
    h.set_catalog({row});
  }
  void configure_provider() {
    // The file names only the fake provider library; everything else the tests read back must have
    // been written by kestrune.
    write_file(h.home.config_file(),
               "[backend]\nlibrary = \"" + fakes_build_dir() + "/audiocpp/libaudiocpp.so\"\n");
  }
  // Returning nullopt when the file is absent lets the before/after comparisons also detect a file
  // created where none existed.
  std::optional<std::string> config_text() const {
    if (!exists(h.home.config_file())) return std::nullopt;
    return read_file(h.home.config_file());
  }
  // A key of the saved file, read by an independent TOML reader.
  std::string saved(const std::string& section, const std::string& key) const {
    // `print` adds a newline, so callers compare against values such as "tiny\n".
    const RunResult r = run_program(
        {"/usr/bin/python3", "-c",
         "import sys,tomllib;print(tomllib.load(open(sys.argv[1],'rb'))[sys.argv[2]][sys.argv[3]])",
         h.home.config_file(), section, key},
        h.home.envp());
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // The proof's WAV files left in the cache directory.
  std::vector<std::string> probe_wavs() const {
    std::vector<std::string> found;
    std::error_code ec;
    // A missing cache directory gives an empty list; the tests expect no probe file to remain
    // after a proof.
    for (std::filesystem::directory_iterator it(h.home.cache_dir(), ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->path().filename().string().starts_with("setup-probe-"))
        found.push_back(it->path().string());
    }
    return found;
  }

  std::optional<Hub> hub;
  InstallHome h;
};

TEST_F(ModelActivation, DownloadProvesSavesAndAnnouncesTheActiveModel) {
  // An empty model body loads in the fake provider, so the proof succeeds.
  serve("");
  configure_provider();
  const RunResult r = h.run({"setup", "model", "--download", "tiny", "--progress-format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string ready =
      "{\"active\":true,\"event\":\"model-ready\",\"model\":\"tiny\",\"path\":\"" + h.model_dir() +
      "\"}\n";
  // The model-ready event must be the last line of the JSON progress stream and must report the
  // model as active.
  ASSERT_TRUE(r.out.ends_with(ready)) << r.out;
  EXPECT_EQ(saved("model", "name"), "tiny\n");
  EXPECT_EQ(saved("backend", "kind"), "audiocpp\n");
  EXPECT_EQ(saved("backend", "library"), fakes_build_dir() + "/audiocpp/libaudiocpp.so\n");
  EXPECT_TRUE(h.leftovers().empty());
  EXPECT_TRUE(probe_wavs().empty());
}

TEST_F(ModelActivation, FailedProofKeepsTheModelAndTheFileAndSaysHowToFinish) {
  // This body makes the fake provider fail its model load, as the "fake model load failure" text
  // expected below shows.
  serve("fail model_load\n");
  configure_provider();
  const std::optional<std::string> before = config_text();
  const RunResult r = h.run({"setup", "model", "--download", "tiny"});
  EXPECT_EQ(r.status, 1);
  const std::string context =
      "kestrune: model installation succeeded at " + h.model_dir() +
      ", but activation was not saved because its provider proof failed; configure a complete "
      "provider with `kestrune setup runtime`, then run `kestrune setup model --set tiny`: ";
  // Other output may come before the error, so the comparison starts at the first "kestrune: ".
  const size_t at = r.err.find("kestrune: ");
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_TRUE(r.err.substr(at).starts_with(context + "initialize selected setup provider: "))
      << r.err;
  EXPECT_NE(r.err.find("fake model load failure"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(config_text(), before);

  // The installed files must still pass `--verify` after the refused activation.
  const RunResult verified = h.run({"setup", "model", "--verify", "tiny"});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.out, "verified: " + h.model_dir() + "\n");
}

TEST_F(ModelActivation, DownloadWithoutActivationKeepsTheFile) {
  serve("");
  configure_provider();
  const std::optional<std::string> before = config_text();
  const RunResult r =
      h.run({"setup", "model", "--download", "tiny", "--no-activate", "--progress-format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(
      r.out.ends_with("{\"active\":false,\"event\":\"model-ready\",\"model\":\"tiny\","
                      "\"path\":\"" +
                      h.model_dir() + "\"}\n"))
      << r.out;
  EXPECT_EQ(config_text(), before);
}

TEST_F(ModelActivation, SetAfterADownloadActivatesTheInstalledModel) {
  serve("");
  configure_provider();
  ASSERT_EQ(h.run({"setup", "model", "--download", "tiny", "--no-activate"}).status, 0);
  const RunResult r = h.run({"setup", "model", "--set", "tiny"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "active model: tiny\n");
  EXPECT_EQ(saved("model", "name"), "tiny\n");
}

// Another command's change, saved while the download runs, is still in the file after the
// activation: the activation reads the file again rather than saving over it what it read before.
struct ChangedMeanwhile {
  std::string name;
  // Both values are checked through `saved`, which opens config.toml and so reads through the
  // link.
  bool through_link;  // config.toml is a link to the file (a dotfile manager's)
  friend void PrintTo(const ChangedMeanwhile& c, std::ostream* os) { *os << c.name; }
};

class ChangeDuringDownload : public ModelActivation,
                             public ::testing::WithParamInterface<ChangedMeanwhile> {};

TEST_P(ChangeDuringDownload, SurvivesTheActivation) {
  const std::string release = "released";
  // The pin's URL goes through the hub's hold path; the test releases it later by putting a file
  // named "released" on the hub.
  hub->put("model.bin", "");
  Row row;
  row.files = {pin("model.bin", "", hub->url("hold/" + release + "/model.bin"))};
  row.steps = 5;
  h.set_catalog({row});
  configure_provider();
  const std::string target = h.home.root() + "/dotfiles/kestrune.toml";
  if (GetParam().through_link) {
    std::filesystem::create_directories(h.home.root() + "/dotfiles");
    // Moves the real file into a dotfiles directory and leaves a symbolic link to it in its place.
    std::filesystem::rename(h.home.config_file(), target);
    std::filesystem::create_symlink(target, h.home.config_file());
  }

  Result<process::Child> download =
      process::Child::start(h.command({"setup", "model", "--download", "tiny"}));
  ASSERT_TRUE(download.has_value());
  const std::string get = "GET /hold/" + release + "/model.bin";
  // Waits until the hub has logged the held request, so the `config set` below really happens
  // while the download is still in flight.
  const bool asked = eventually([&] {
    for (const std::string& line : hub->log())
      if (line == get) return true;
    return false;
  });
  const RunResult set = h.run({"config", "set", "audio.device", "pipewire:meanwhile"});
  // Releases the held file before any ASSERT can return, so the background download is never left
  // waiting on it.
  hub->put(release, "");
  Result<std::optional<process::ExitStatus>> ended = download->wait_for(std::chrono::seconds(60));
  std::string err;
  (void)read_until(download->stderr_pipe().get(), err, std::string(1, '\0'),
                   std::chrono::milliseconds(5000));
  ASSERT_TRUE(asked) << "the download never asked for the held file";
  ASSERT_EQ(set.status, 0) << set.err;
  ASSERT_TRUE(ended.has_value() && ended->has_value());
  EXPECT_EQ((*ended)->describe(), "exit status: 0") << err;

  EXPECT_EQ(saved("audio", "device"), "pipewire:meanwhile\n");
  EXPECT_EQ(saved("model", "name"), "tiny\n");
  EXPECT_EQ(saved("backend", "library"), fakes_build_dir() + "/audiocpp/libaudiocpp.so\n");
}

INSTANTIATE_TEST_SUITE_P(Paths, ChangeDuringDownload,
                         ::testing::Values(ChangedMeanwhile{"RegularFile", false},
                                           ChangedMeanwhile{"LinkToAFile", true}),
                         [](const auto& info) { return info.param.name; });

// Answers the model and voice menus with Enter and waits for the end; the exit status.
int guided_run(const InstallHome& h, std::string& output) {
  PtyProcess p({test_catalog_binary(), "setup", "model"}, h.home.envp(), 80, 24);
  EXPECT_TRUE(p.started());
  // Each search starts at the output length before that menu, so text from an earlier screen
  // cannot satisfy it. The "Esc cancel" footer marks a menu as drawn before Enter is sent.
  for (const std::string title : {"Kestrune model", "Kestrune voice"}) {
    const size_t from = p.output().size();
    EXPECT_TRUE(p.read_until(title, std::chrono::seconds(20), from)) << p.output();
    EXPECT_TRUE(p.read_until("Esc cancel", std::chrono::seconds(20), from)) << p.output();
    p.write("\r");
  }
  const int status = p.wait();
  output = p.output();
  // The terminal must be back in cooked mode after the program exits.
  const std::optional<termios> t = p.attributes();
  EXPECT_TRUE(t && cooked(*t));
  return status;
}

TEST_F(ModelActivation, GuidedRunDownloadsOnceThenFindsTheModelInstalled) {
  serve("");
  configure_provider();
  h.home.env["TERM"] = "xterm";
  // "\r\n" appears because the pseudo-terminal turns each newline into a carriage return and line
  // feed.
  const std::string tail = "\r\nModel directory: " + h.model_dir() + "\r\n";

  std::string first;
  ASSERT_EQ(guided_run(h, first), 0) << first;
  EXPECT_NE(first.find("Active model: tiny (downloaded and verified)" + tail), std::string::npos)
      << first;
  EXPECT_EQ(saved("model", "name"), "tiny\n");
  EXPECT_EQ(saved("model", "voice"), "M1\n");
  EXPECT_TRUE(probe_wavs().empty());

  std::string second;
  // The second run finds the verified install and must not start a download.
  ASSERT_EQ(guided_run(h, second), 0) << second;
  EXPECT_NE(second.find("Active model: tiny (already installed)" + tail), std::string::npos)
      << second;
  EXPECT_EQ(second.find("download-start"), std::string::npos) << second;
}

struct Unverified {
  std::string name;
  bool existing_file;
  bool spoiled_install;  // installed, then a pinned file changed
};

class SetUnverified : public ModelActivation, public ::testing::WithParamInterface<Unverified> {};

// Covers every combination of no install or a corrupted install, with or without a config file:
// `--set` must fail and leave the config as it was, including its absence.
TEST_P(SetUnverified, LeavesTheConfigurationUntouched) {
  const Unverified& c = GetParam();
  serve("");
  if (c.spoiled_install) {
    ASSERT_EQ(h.run({"setup", "model", "--download", "tiny", "--no-activate"}).status, 0);
    // The size and digest now differ from the pin, so the installed model no longer verifies.
    write_file(h.model_dir() + "/model.bin", "changed");
  }
  if (c.existing_file) configure_provider();
  const std::optional<std::string> before = config_text();
  const RunResult r = h.run({"setup", "model", "--set", "tiny"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("kestrune: ")) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(config_text(), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, SetUnverified,
                         ::testing::Values(Unverified{"NotInstalledNoFile", false, false},
                                           Unverified{"NotInstalledWithFile", true, false},
                                           Unverified{"SpoiledWithFile", true, true},
                                           Unverified{"SpoiledNoFile", false, true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestrune::testing
