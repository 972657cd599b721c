/*
 * Exercises the model setup flows, both the menu-driven guided_model and the option-driven
 * setup_model, with the real installer fed from local files, a scripted selector and a proof whose
 * outcome each test sets. ModelFlowTest wires every hook in SetUp: installs are recorded and then
 * run for real, NPU preparation fails unless a test replaces it, voice menus go to the selector,
 * and user-facing text lands in a temporary file read back by output(). Each test then checks four
 * things: the printed text, the configuration file's bytes, the recorded installs and the recorded
 * proofs.
 */
#include "setup/flows/model_setup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <map>

#include "base/fd.hpp"
#include "config/config.hpp"
#include "setup/install/model_install.hpp"
#include "setup/install/model_verify.hpp"
#include "support/harness.hpp"
#include "support/scripted_selector.hpp"
#include "unit/setup/flows/flow_support.hpp"

namespace kestrune::setup {
namespace {

namespace fs = std::filesystem;
using flows_test::model_bytes;
using flows_test::use_small_catalog;
using testing::ScriptedSelector;
using testing::TempDir;

// A proof that passes or fails as the test says and keeps the configurations it was shown.
class RecordingModels : public ModelSetupOperations {
 public:
  // When set, prove returns this message as its error. When unset, every proof passes.
  std::optional<std::string> failure;
  std::vector<config::Config> proved;
  Result<void> prove(config::Config& config, const paths::AppPaths&) override {
    // The configuration is recorded before the failure check, so a failing proof is still counted
    // in proved.
    proved.push_back(config);
    if (failure) return fail(*failure);
    return {};
  }
};

// The arguments a flow handed to hooks.install. Tests use them to tell a download (no source) from
// a local install, and to see which license string was passed as accepted.
struct InstallCall {
  std::string id;
  std::optional<fs::path> source;
  model::ProgressFormat format;
  std::optional<std::string> accepted;
};

class ModelFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests below pick menu rows by catalog position, so the small catalog is fixed before any
    // flow runs.
    use_small_catalog();
    paths = testing::private_paths(dir.path(), "config/kestrune/config.toml");
    // O_TRUNC starts the file empty, so output() returns only what the current test wrote through
    // hooks.out.
    out_fd = Fd::open(dir / "out", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600).value();
    // The fixture and the hooks share one RecordingModels, so the test can set failure and read
    // proved on the same object the flow calls.
    hooks.models = models;
    hooks.out = out_fd.get();
    // The hook records what the flow asked for, but always installs from a local copy with Human
    // progress. It ignores the source and format it was given, so even a "download" never goes to
    // the network.
    hooks.install = [this](const paths::AppPaths& p, const catalog::ModelSpec& row,
                           const std::optional<fs::path>& source, model::ProgressFormat format,
                           const std::optional<std::string>& accepted) -> Result<fs::path> {
      installs.push_back({row.id, source, format, accepted});
      return install_from_source(p, row, accepted);
    };
    // By default NPU preparation fails, so any unexpected preparation turns into an error.
    // SetOnTheNpu replaces this hook with its own.
    hooks.prepare_npu =
        [](const config::Config&,
           const paths::AppPaths&) -> Result<std::optional<supertonic::NpuCacheState>> {
      return fail("no NPU preparation expected");
    };
    // The Preview is ignored and the voice menu is answered like any other menu, from
    // selector.choices under its title.
    hooks.voice_menu = [this](std::string_view title, std::string_view description,
                              const std::vector<wizard::MenuItem>& items, size_t start,
                              wizard::Preview&) {
      return selector.select(title, description, items, start);
    };
    // Rediscovery returns a copy of the fixture paths whose config_file is a different file. Every
    // assertion still reads only paths.config_file.
    hooks.reload.discover = [this] {
      paths::AppPaths elsewhere = paths;
      elsewhere.config_file = dir / "elsewhere/kestrune/config.toml";
      return elsewhere;
    };
  }

  // The real installer, fed from a local copy of the row's one file.
  Result<fs::path> install_from_source(const paths::AppPaths& p, const catalog::ModelSpec& row,
                                       const std::optional<std::string>& accepted) {
    // Each row gets its own source file, named by id and holding model_bytes for that id.
    const std::string source = dir / ("source-" + row.id);
    testing::write_file(source, model_bytes(row.id));
    ::testing::internal::CaptureStderr();
    Result<fs::path> installed =
        model::install(p, row, fs::path(source), model::ProgressFormat::Human, accepted);
    (void)::testing::internal::GetCapturedStderr();
    return installed;
  }

  // Installs and verifies a model outside any flow, so a test can begin with it already present. A
  // fatal assertion here returns from preinstall only, not from the calling test.
  void preinstall(const std::string& id) {
    // The id must be in the catalog, because the lookup is dereferenced without a check.
    const catalog::ModelSpec& row = *catalog::model(id);
    std::optional<std::string> accepted;
    // The license is passed as accepted only when the row requires acceptance. Otherwise nothing
    // is passed.
    if (row.requires_acceptance) accepted = row.license;
    ASSERT_TRUE(install_from_source(paths, row, accepted));
    ASSERT_TRUE(model::verify(paths, row));
  }

  std::string output() const { return testing::read_file(dir / "out"); }
  // Returns nullopt when the file does not exist, which tells "never written" apart from an empty
  // file.
  std::optional<std::string> config_text() const {
    if (!testing::exists(paths.config_file)) return std::nullopt;
    return testing::read_file(paths.config_file);
  }
  // A load failure is reported without stopping the test, and yields a default Config. Later
  // expectations then fail on their values instead of crashing.
  config::Config saved() const {
    auto loaded = config::Config::load(paths.config_file);
    EXPECT_TRUE(loaded) << loaded.error().render();
    return loaded ? *loaded : config::Config{};
  }
  // The directory an installed model is expected to occupy. Success messages are compared against
  // this path.
  std::string model_dir(const std::string& id) const { return dir / ("data/models/" + id); }

  // Members are destroyed in reverse order, so out_fd is closed before the temporary directory
  // goes away.
  TempDir dir;
  paths::AppPaths paths;
  Fd out_fd;
  std::shared_ptr<RecordingModels> models = std::make_shared<RecordingModels>();
  ModelFlowHooks hooks;
  ScriptedSelector selector;
  std::vector<InstallCall> installs;
};

// Catalog order: 0 supertonic-3-gguf, 1 supertonic-3-openvino, 2 kokoro-82m-gguf,
// 3 kokoro-82m-openvino.
constexpr size_t kSupertonicGguf = 0;
constexpr size_t kKokoroGguf = 2;

// One way of backing out of the guided flow. answers maps each menu title to its scripted replies,
// and nullopt is how these cases leave a menu.
struct CancelCase {
  std::string name;
  std::map<std::string, std::deque<std::optional<size_t>>> answers;
  // Whether a configuration file exists beforehand, to show that a cancellation leaves it byte for
  // byte.
  bool existing_file;
  std::string printed;
  // The menu titles expected in the order they were shown. This proves where the flow stopped.
  std::vector<std::string> menus;
};

class GuidedCancel : public ModelFlowTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(GuidedCancel, PrintsItsLineAndChangesNothing) {
  const CancelCase& c = GetParam();
  // The voice is stored as a number here. That makes any rewrite of the file, which would save a
  // chosen voice by name, easy to spot.
  const std::string before = "[model]\nvoice = 3\n";
  if (c.existing_file) testing::write_file(paths.config_file, before);
  selector.choices = c.answers;

  const Result<std::optional<std::string>> r =
      guided_model(selector, paths.config_file, paths, hooks);
  ASSERT_TRUE(r) << r.error().render();
  // Cancelling counts as success with no model id, not as an error.
  EXPECT_EQ(*r, std::nullopt);
  EXPECT_EQ(output(), c.printed);
  EXPECT_EQ(selector.titles(), c.menus);
  EXPECT_EQ(config_text(), c.existing_file ? std::optional<std::string>(before) : std::nullopt);
  EXPECT_TRUE(installs.empty());
  EXPECT_TRUE(models->proved.empty());
  // No model directory is created before the license is settled.
  EXPECT_FALSE(testing::exists(model_dir("supertonic-3-gguf")));
}

const std::string kCancelled = "Model setup cancelled.\n";
// The same line is printed whether the license is refused (choice 1) or its menu is left without
// an answer.
const std::string kRefused = "Model setup cancelled; the model license was not accepted.\n";

// Each case is named after its name field, so a failure names the step that was cancelled.
INSTANTIATE_TEST_SUITE_P(
    Cases, GuidedCancel,
    ::testing::Values(CancelCase{"ModelMenu",
                                 {{"Kestrune model", {std::nullopt}}},
                                 false,
                                 kCancelled,
                                 {"Kestrune model"}},
                      CancelCase{"ModelMenuWithAFile",
                                 {{"Kestrune model", {std::nullopt}}},
                                 true,
                                 kCancelled,
                                 {"Kestrune model"}},
                      CancelCase{"VoiceMenu",
                                 {{"Kestrune model", {kSupertonicGguf}},
                                  {"Kestrune voice", {std::nullopt}}},
                                 false,
                                 kCancelled,
                                 {"Kestrune model", "Kestrune voice"}},
                      CancelCase{"LicenceRefused",
                                 {{"Kestrune model", {kSupertonicGguf}},
                                  {"Kestrune voice", {1}},
                                  {"Model license", {1}}},
                                 true,
                                 kRefused,
                                 {"Kestrune model", "Kestrune voice", "Model license"}},
                      CancelCase{"LicenceMenuLeft",
                                 {{"Kestrune model", {kSupertonicGguf}},
                                  {"Kestrune voice", {1}},
                                  {"Model license", {std::nullopt}}},
                                 false,
                                 kRefused,
                                 {"Kestrune model", "Kestrune voice", "Model license"}}),
    [](const auto& info) { return info.param.name; });

// Scripted answers: row 0 of the model menu, the third voice, and the first license choice, which
// accepts it.
TEST_F(ModelFlowTest, GuidedDownloadAcceptsTheLicenceInstallsProvesAndSavesTheVoiceByName) {
  selector.choices = {
      {"Kestrune model", {kSupertonicGguf}}, {"Kestrune voice", {2}}, {"Model license", {0}}};
  const Result<std::optional<std::string>> r =
      guided_model(selector, paths.config_file, paths, hooks);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(*r, std::optional<std::string>("supertonic-3-gguf"));

  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].id, "supertonic-3-gguf");
  // The flow passes no local source, which asks for a download. The fixture's install hook still
  // installs from its local copy.
  EXPECT_EQ(installs[0].source, std::nullopt);
  EXPECT_EQ(installs[0].format, model::ProgressFormat::Human);
  // The row's license text reaches the installer as the accepted value.
  EXPECT_EQ(installs[0].accepted, std::optional<std::string>("OpenRAIL-M"));

  const ScriptedSelector::Menu* voice = selector.menu("Kestrune voice");
  ASSERT_NE(voice, nullptr);
  // The model is not installed yet, so the voice menu offers no preview, only the choice.
  EXPECT_EQ(voice->description, "Install the model to preview \u00b7 Enter choose voice");
  // The label of the chosen row is kept, because the voice is saved by name rather than by its
  // index 2.
  const std::string chosen = voice->items.at(2).label;

  // One proof runs, and it already sees the new model name before anything is saved.
  ASSERT_EQ(models->proved.size(), 1u);
  EXPECT_EQ(models->proved[0].model.name, "supertonic-3-gguf");
  const config::Config config = saved();
  EXPECT_EQ(config.model.name, "supertonic-3-gguf");
  ASSERT_TRUE(config.model.voice.is_name());
  EXPECT_EQ(config.model.voice.name_value(), chosen);
  // "downloaded and verified" marks a fresh install; the already-installed case prints "already
  // installed" instead.
  EXPECT_EQ(output(),
            "Active model: supertonic-3-gguf (downloaded and verified)\nModel directory: " +
                model_dir("supertonic-3-gguf") + "\n");
}

// The model is installed first, so only two menus should appear: no license menu, and no install
// call.
TEST_F(ModelFlowTest, GuidedRunOnAnInstalledModelSkipsLicenceAndDownload) {
  preinstall("kokoro-82m-gguf");
  selector.choices = {{"Kestrune model", {kKokoroGguf}}, {"Kestrune voice", {0}}};
  const Result<std::optional<std::string>> r =
      guided_model(selector, paths.config_file, paths, hooks);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(*r, std::optional<std::string>("kokoro-82m-gguf"));
  EXPECT_EQ(selector.titles(), (std::vector<std::string>{"Kestrune model", "Kestrune voice"}));
  // With the model present, the voice menu's description offers sample playback.
  EXPECT_EQ(selector.menu("Kestrune voice")->description,
            "Space play/stop sample \u00b7 Enter choose voice");
  EXPECT_TRUE(installs.empty());
  EXPECT_EQ(saved().model.name, "kokoro-82m-gguf");
  EXPECT_EQ(output(), "Active model: kokoro-82m-gguf (already installed)\nModel directory: " +
                          model_dir("kokoro-82m-gguf") + "\n");
}

// When the proof fails, its error comes back verbatim, the earlier file bytes survive, and nothing
// is printed.
TEST_F(ModelFlowTest, GuidedRunWhoseProofFailsKeepsTheFileAsItWas) {
  preinstall("kokoro-82m-gguf");
  const std::string before = "[model]\nvoice = 3\n";
  testing::write_file(paths.config_file, before);
  models->failure = "initialize selected setup provider: no provider";
  selector.choices = {{"Kestrune model", {kKokoroGguf}}, {"Kestrune voice", {0}}};
  const Result<std::optional<std::string>> r =
      guided_model(selector, paths.config_file, paths, hooks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "initialize selected setup provider: no provider");
  EXPECT_EQ(config_text(), std::optional<std::string>(before));
  EXPECT_EQ(output(), "");
}

// setup_model with every option unset but the ones a case gives.
SetupCommand::Model options(std::function<void(SetupCommand::Model&)> edit) {
  SetupCommand::Model m;
  edit(m);
  return m;
}

// Only kokoro-82m-gguf is installed, so the status column should differ just on that row.
TEST_F(ModelFlowTest, ListingShowsEachRowsStatus) {
  preinstall("kokoro-82m-gguf");
  ASSERT_TRUE(setup_model(paths.config_file, paths,
                          options([](SetupCommand::Model& m) { m.list = true; }), hooks));
  std::vector<std::string> lines;
  std::string text = output();
  // Splits the output at each newline into lines without the newline character.
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 4u) << text;
  // Each line is id, backend kind, status and the catalog row's description, separated by tabs.
  // For row 2 that reads "kokoro-82m-gguf\taudiocpp\tinstalled\t" followed by the description.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"supertonic-3-gguf\taudiocpp\t", "acceptance-required\t"},
      {"supertonic-3-openvino\tsupertonic\t", "acceptance-required\t"},
      {"kokoro-82m-gguf\taudiocpp\t", "installed\t"},
      {"kokoro-82m-openvino\tkokoro-genai\t", "available\t"}};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], expected[i].first + expected[i].second + catalog::models()[i].description);
  }
}

TEST_F(ModelFlowTest, ListingAndHintFollowTheConfiguredBackend) {
  testing::write_file(paths.config_file,
                      "[backend]\nkind = \"kokoro-genai\"\nruntime = \"openvino\"\n");
  // With no option set, setup_model still prints, and its last line is an install hint. Here the
  // hint is chosen from the configured kokoro-genai backend on openvino, including its license.
  ASSERT_TRUE(setup_model(paths.config_file, paths, {}, hooks));
  const std::string text = output();
  EXPECT_TRUE(
      text.ends_with("\nRun `kestrune setup model --download kokoro-82m-openvino "
                     "--accept-license Apache-2.0` to install the compatible default "
                     "model.\n"))
      << text;
}

struct UnknownCase {
  std::string name;
  std::function<void(SetupCommand::Model&)> edit;
};

class UnknownModel : public ModelFlowTest, public ::testing::WithParamInterface<UnknownCase> {};

// verify, set and download all reject an unknown id with one message, before any file is written
// or any install runs.
TEST_P(UnknownModel, FailsBeforeAnythingChanges) {
  const Result<void> r = setup_model(paths.config_file, paths, options(GetParam().edit), hooks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "unknown model nope; run `kestrune setup model --list`");
  EXPECT_EQ(config_text(), std::nullopt);
  EXPECT_TRUE(installs.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Actions, UnknownModel,
    ::testing::Values(UnknownCase{"Verify", [](SetupCommand::Model& m) { m.verify = "nope"; }},
                      UnknownCase{"Set", [](SetupCommand::Model& m) { m.set = "nope"; }},
                      UnknownCase{"Download", [](SetupCommand::Model& m) { m.download = "nope"; }}),
    [](const auto& info) { return info.param.name; });

// The model is not installed, so set fails before any proof and writes no file.
TEST_F(ModelFlowTest, SetOfAModelThatDoesNotVerifyNeverTouchesTheConfiguration) {
  const Result<void> r =
      setup_model(paths.config_file, paths,
                  options([](SetupCommand::Model& m) { m.set = "kokoro-82m-gguf"; }), hooks);
  ASSERT_FALSE(r);
  EXPECT_EQ(config_text(), std::nullopt);
  EXPECT_TRUE(models->proved.empty());
}

// The proof runs once before the save. With no prior file, the saved backend for this row is
// audiocpp on cpu.
TEST_F(ModelFlowTest, SetActivatesAVerifiedModelAfterItsProof) {
  preinstall("kokoro-82m-gguf");
  ASSERT_TRUE(setup_model(paths.config_file, paths,
                          options([](SetupCommand::Model& m) { m.set = "kokoro-82m-gguf"; }),
                          hooks));
  EXPECT_EQ(output(), "active model: kokoro-82m-gguf\n");
  ASSERT_EQ(models->proved.size(), 1u);
  const config::Config config = saved();
  EXPECT_EQ(config.model.name, "kokoro-82m-gguf");
  EXPECT_EQ(config.backend.kind, "audiocpp");
  EXPECT_EQ(config.backend.device, "cpu");
}

struct NpuCase {
  std::string name;
  bool preparation_fails;
};

class SetOnTheNpu : public ModelFlowTest, public ::testing::WithParamInterface<NpuCase> {};

// An Intel NPU configuration compiles its cache for the new model before the proof, with the
// progress format of the command.
TEST_P(SetOnTheNpu, PreparesTheCacheBeforeTheProof) {
  preinstall("supertonic-3-openvino");
  const std::string before =
      "[backend]\nkind = \"supertonic\"\nruntime = \"openvino\"\ndevice = \"npu\"\n";
  testing::write_file(paths.config_file, before);
  std::vector<std::string> prepared;
  // Replaces the failing default. It records the model name in the configuration it receives,
  // which shows the new model is already in place when the cache is prepared.
  hooks.prepare_npu =
      [&](const config::Config& config,
          const paths::AppPaths&) -> Result<std::optional<supertonic::NpuCacheState>> {
    prepared.push_back(config.model.name);
    if (GetParam().preparation_fails) return fail("compile failed");
    supertonic::NpuCacheState state;
    // A cache that is both required and ready counts as successful preparation.
    state.required = state.ready = true;
    state.directory = dir / "npu";
    state.detail = "ready";
    return state;
  };
  ::testing::internal::CaptureStdout();
  const Result<void> r = setup_model(paths.config_file, paths, options([](SetupCommand::Model& m) {
                                       m.set = "supertonic-3-openvino";
                                       m.progress_format = model::ProgressFormat::Json;
                                     }),
                                     hooks);
  const std::string events = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(prepared, std::vector<std::string>{"supertonic-3-openvino"});
  // The start event is emitted even when preparation then fails.
  EXPECT_TRUE(events.starts_with("{\"event\":\"npu-cache-compile-start\",")) << events;
  // A failed preparation stops the flow before the proof, and the configuration file keeps its
  // earlier bytes.
  if (GetParam().preparation_fails) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), "compile failed");
    EXPECT_TRUE(models->proved.empty());
    EXPECT_EQ(config_text(), std::optional<std::string>(before));
    return;
  }
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_NE(events.find("\"event\":\"npu-cache-compile-complete\""), std::string::npos) << events;
  EXPECT_EQ(models->proved.size(), 1u);
  const config::Config config = saved();
  EXPECT_EQ(config.model.name, "supertonic-3-openvino");
  // The existing npu device survives the model change.
  EXPECT_EQ(config.backend.device, "npu");
  EXPECT_EQ(output(), "active model: supertonic-3-openvino\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, SetOnTheNpu,
                         ::testing::Values(NpuCase{"Prepared", false},
                                           NpuCase{"PreparationFails", true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ModelFlowTest, DownloadWithActivationSavesTheModelAndAnnouncesItActive) {
  ASSERT_TRUE(setup_model(paths.config_file, paths, options([](SetupCommand::Model& m) {
                            m.download = "kokoro-82m-gguf";
                            m.progress_format = model::ProgressFormat::Json;
                          }),
                          hooks));
  // In Json format, the final announcement on hooks.out is one JSON object carrying active, event,
  // model and path.
  EXPECT_EQ(output(),
            "{\"active\":true,\"event\":\"model-ready\",\"model\":\"kokoro-82m-gguf\","
            "\"path\":\"" +
                model_dir("kokoro-82m-gguf") + "\"}\n");
  EXPECT_EQ(saved().model.name, "kokoro-82m-gguf");
}

// The install is done, but the proof fails. The error names the installed directory and the two
// commands needed to finish, and ends with the proof's own message.
TEST_F(ModelFlowTest, FailedActivationKeepsTheInstalledModelAndSaysHowToFinish) {
  const std::string before = "[model]\nvoice = 3\n";
  testing::write_file(paths.config_file, before);
  models->failure = "packaged audio.cpp provider was not found; configure backend.library first";
  const Result<void> r =
      setup_model(paths.config_file, paths,
                  options([](SetupCommand::Model& m) { m.download = "kokoro-82m-gguf"; }), hooks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(),
            "model installation succeeded at " + model_dir("kokoro-82m-gguf") +
                ", but activation was not saved because its provider proof failed; configure a "
                "complete provider with `kestrune setup runtime`, then run `kestrune setup model "
                "--set kokoro-82m-gguf`: packaged audio.cpp provider was not found; configure "
                "backend.library first");
  EXPECT_EQ(config_text(), std::optional<std::string>(before));
  // The installed model still verifies, so a later set can activate it without downloading again.
  EXPECT_TRUE(model::verify(paths, *catalog::model("kokoro-82m-gguf")));
  EXPECT_EQ(output(), "");
}

// With no_activate, no proof runs, no configuration file is created, and only the ready directory
// is printed.
TEST_F(ModelFlowTest, DownloadWithoutActivationLeavesTheConfigurationAlone) {
  ASSERT_TRUE(setup_model(paths.config_file, paths, options([](SetupCommand::Model& m) {
                            m.download = "kokoro-82m-gguf";
                            m.no_activate = true;
                          }),
                          hooks));
  EXPECT_EQ(output(), "model ready: " + model_dir("kokoro-82m-gguf") + "\n");
  EXPECT_EQ(config_text(), std::nullopt);
  EXPECT_TRUE(models->proved.empty());
}

// A path that is not valid UTF-8, in the source, the data directory or both, together with the
// progress format used.
struct InvalidPathCase {
  std::string name;
  bool bad_source;
  bool bad_data_dir;
  model::ProgressFormat format;
};

class InvalidPath : public ModelFlowTest, public ::testing::WithParamInterface<InvalidPathCase> {};

TEST_P(InvalidPath, IsRefusedBeforeAnyInstallation) {
  const InvalidPathCase& c = GetParam();
  // A lone 0xff byte is never valid UTF-8.
  if (c.bad_data_dir) paths.data_dir = dir / "data-\xff";
  SetupCommand::Model m;
  m.download = "kokoro-82m-gguf";
  m.no_activate = true;
  m.progress_format = c.format;
  if (c.bad_source) m.source = fs::path(dir / "source-\xfe");
  const Result<void> r = setup_model(paths.config_file, paths, m, hooks);
  ASSERT_FALSE(r);
  // Whichever path is bad, the message is the same, and it comes before any install or output. A
  // bad data directory is refused here in Json format, while the Human case further down succeeds.
  EXPECT_EQ(r.error().render(), "path contains invalid UTF-8 characters");
  EXPECT_TRUE(installs.empty());
  EXPECT_EQ(output(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidPath,
    ::testing::Values(InvalidPathCase{"SourceHuman", true, false, model::ProgressFormat::Human},
                      InvalidPathCase{"SourceJson", true, false, model::ProgressFormat::Json},
                      InvalidPathCase{"ModelDirectoryJson", false, true,
                                      model::ProgressFormat::Json}),
    [](const auto& info) { return info.param.name; });

// In Human format, a non-UTF-8 data directory is accepted and printed byte for byte.
TEST_F(ModelFlowTest, HumanDownloadIntoANonUtf8DataDirectoryNamesItAsItIs) {
  paths.data_dir = dir / "data-\xff";
  ASSERT_TRUE(setup_model(paths.config_file, paths, options([](SetupCommand::Model& m) {
                            m.download = "kokoro-82m-gguf";
                            m.no_activate = true;
                          }),
                          hooks));
  EXPECT_EQ(output(), "model ready: " + dir / "data-\xff/models/kokoro-82m-gguf\n");
}

// verify prints the directory of the installed model it checked.
TEST_F(ModelFlowTest, VerifyNamesTheInstalledDirectory) {
  preinstall("supertonic-3-gguf");
  ASSERT_TRUE(setup_model(paths.config_file, paths,
                          options([](SetupCommand::Model& m) { m.verify = "supertonic-3-gguf"; }),
                          hooks));
  EXPECT_EQ(output(), "verified: " + model_dir("supertonic-3-gguf") + "\n");
}

}  // namespace
}  // namespace kestrune::setup
