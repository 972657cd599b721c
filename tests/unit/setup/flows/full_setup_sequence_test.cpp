// The choices behind the main menu's "Full setup", answered by a scripted selector: every way out
// before "Apply setup" says so and leaves the configuration file as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "setup/entry.hpp"
#include "support/scripted_selector.hpp"
#include "unit/setup/flows/flow_support.hpp"

namespace kestrune::setup {
namespace {

using flows_test::RuntimeTree;
using testing::ScriptedSelector;
namespace fs = std::filesystem;

// The configuration every test starts from and compares against byte for byte; its device is the
// inventory's second entry, so answering "Audio device" with 1 keeps the saved choice.
const std::string kConfig = "[audio]\ndevice = \"pipewire:kitchen\"\n";

// Each test gets a fresh tree with a packaged provider, no installed model, a fixed audio
// inventory and a scripted selector that also answers the voice menu.
class FullSetupSequence : public ::testing::Test {
 protected:
  FullSetupSequence() {
    // An empty directory as the PCI root, so what the runtime finds there does not depend on the
    // machine running the tests.
    fs::create_directories(tree / "pci");
    tree.touch("pkg/bin/lib/libaudiocpp.so");  // the packaged provider: no directory is asked
    hooks.runtime.pci_root = tree / "pci";
    hooks.runtime.inputs = runtime::ProcessInputs{};
    // The executable is placed beside pkg/bin/lib, where the touched library lies.
    hooks.runtime.inputs.executable = tree / "pkg/bin/kestrune";
    // Every catalog row reports as not installed, whatever the data directory holds.
    hooks.installed = [](const catalog::ModelSpec&) { return false; };
    // The voice menu's preview is ignored and the scripted selector answers it like any other
    // menu, so its items are recorded under "Kestrune voice".
    hooks.voice_menu = [this](std::string_view title, std::string_view description,
                              const std::vector<wizard::MenuItem>& items, size_t start,
                              wizard::Preview&) {
      return selector.select(title, description, items, start);
    };
    // The same two devices whatever argument is passed; index 1 is the device already saved in
    // kConfig.
    hooks.audio.inventory = [](const std::string&) {
      return json::Value::object(
          {{"devices",
            json::Value::array({
                json::Value::object({{"label", "System default"}, {"selector", "default"}}),
                json::Value::object({{"label", "Kitchen"}, {"selector", "pipewire:kitchen"}}),
            })}});
    };
    tree.write_config(kConfig);
  }

  // Runtime default on CPU, the first catalog model, its first voice, the licence, the saved
  // device; `stop_at` answers that menu with a cancel instead.
  void answer_all(const std::string& stop_at = "") {
    // Each pair is a menu title and the item chosen there. For example, answer_all("Kestrune
    // model") queues 0 for the runtime and 1 for the device, then a cancel for the model, and
    // stops; later menus get no answer.
    const std::vector<std::pair<std::string, std::optional<size_t>>> answers = {
        {"Kestrune runtime", 0}, {"Kestrune device", 1}, {"Kestrune model", 0},
        {"Kestrune voice", 0},   {"Model license", 0},   {"Audio device", 1},
    };
    for (const auto& [title, choice] : answers) {
      // An empty optional is the selector's cancel.
      selector.choices[title].push_back(title == stop_at ? std::nullopt : choice);
      if (title == stop_at) return;
    }
  }

  std::string run() {
    ::testing::internal::CaptureStdout();
    // A cancelled setup still returns success, so run() reduces the result to "ok" or the rendered
    // error and tests compare one string.
    Result<void> r = full_setup_sequence(selector, tree.config_file(), tree.paths, hooks);
    out = ::testing::internal::GetCapturedStdout();
    return r ? "ok" : r.error().render();
  }

  RuntimeTree tree;
  GuidedSetupHooks hooks;
  ScriptedSelector selector;
  std::string out;
};

// The parameter is the title of the menu that is cancelled.
class FullSetupCancel : public FullSetupSequence,
                        public ::testing::WithParamInterface<const char*> {};

TEST_P(FullSetupCancel, SaysCancelledAndChangesNothing) {
  answer_all(GetParam());
  EXPECT_EQ(run(), "ok");
  EXPECT_EQ(out, "Setup cancelled.\n");
  EXPECT_EQ(tree.config_text(), kConfig);
  // The data directory never appears: no model was downloaded before the cancel.
  EXPECT_FALSE(fs::exists(tree.paths.data_dir));
}

INSTANTIATE_TEST_SUITE_P(Choosers, FullSetupCancel,
                         ::testing::Values("Kestrune runtime", "Kestrune device", "Kestrune model",
                                           "Kestrune voice", "Audio device"),
                         [](const auto& info) {
                           // Test names may not hold spaces: "Kestrune runtime" becomes
                           // "Kestruneruntime".
                           std::string name = info.param;
                           std::erase(name, ' ');
                           return name;
                         });

TEST_F(FullSetupSequence, RefusedLicenceSaysSo) {
  answer_all();
  // The queued 0 is replaced by 1, the licence menu's second item, which is a choice rather than a
  // cancel and so gets its own message.
  selector.choices["Model license"] = {1};  // "Cancel"
  EXPECT_EQ(run(), "ok");
  EXPECT_EQ(out, "Setup cancelled; the model license was not accepted.\n");
  EXPECT_EQ(tree.config_text(), kConfig);
}

TEST_F(FullSetupSequence, ConfirmationShowsEveryChoiceAndCancelChangesNothing) {
  // Two passes: choosing the confirmation's second item and cancelling the menu itself must both
  // give the same message.
  for (const std::optional<size_t> answer : {std::optional<size_t>(1), std::optional<size_t>()}) {
    // A fresh selector, so the first pass's queued answers and recorded menus do not carry into
    // the second.
    selector = ScriptedSelector{};
    answer_all();
    selector.choices["Apply Kestrune setup"].push_back(answer);
    EXPECT_EQ(run(), "ok");
    EXPECT_EQ(out, "Setup cancelled; no changes were made.\n");
    EXPECT_EQ(tree.config_text(), kConfig);

    const ScriptedSelector::Menu* confirm = selector.menu("Apply Kestrune setup");
    ASSERT_NE(confirm, nullptr);
    const ScriptedSelector::Menu* voice = selector.menu("Kestrune voice");
    ASSERT_NE(voice, nullptr);
    const catalog::ModelSpec& first = catalog::models().front();
    const catalog::VoiceSpec& first_voice = first.voices.front();
    EXPECT_EQ(voice->items.front().label, first_voice.name);
    // The description joins each choice with a middle dot; the device is the saved one because the
    // inventory answer was 1.
    EXPECT_EQ(confirm->description,
              "Runtime: default \u00b7 Device: cpu \u00b7 Model: " + first.id +
                  " \u00b7 Voice: " + first_voice.name + " (ID " + std::to_string(first_voice.id) +
                  ") \u00b7 Output: pipewire:kitchen \u00b7 Service unit: unchanged (`kestrune "
                  "setup systemd` installs it)");
    ASSERT_EQ(confirm->items.size(), 2u);
    EXPECT_EQ(confirm->items[0].label, "Apply setup");
    EXPECT_EQ(confirm->items[0].detail,
              "Download and activate the model, then install the desktop launcher. An active "
              "daemon restarts; an inactive service remains inactive.");
    EXPECT_EQ(confirm->items[1].label, "Cancel");
    EXPECT_EQ(confirm->items[1].detail, "Leave the current configuration unchanged.");
    EXPECT_EQ(confirm->start, 0u);
  }
}

TEST_F(FullSetupSequence, ARuntimeThatCannotRunStopsBeforeTheModelMenu) {
  // Without the library the packaged provider is gone, so the flow asks for a runtime directory.
  fs::remove(tree / "pkg/bin/lib/libaudiocpp.so");
  answer_all();
  // An empty answer to the directory prompt.
  selector.lines["Native runtime directory"].push_back("");
  const std::string error = run();
  EXPECT_EQ(error, "audio.cpp provider is not configured");
  // A null menu means the model menu was never shown.
  EXPECT_EQ(selector.menu("Kestrune model"), nullptr);
  EXPECT_EQ(tree.config_text(), kConfig);
}

}  // namespace
}  // namespace kestrune::setup
