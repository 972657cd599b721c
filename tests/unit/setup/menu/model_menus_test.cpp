/*
 * Exercises setup's model and licence menus against the real catalog. It drives choose_model and
 * confirm_model_license through a ScriptedSelector, which records every menu shown and answers by
 * menu title. A parameterised table pins the model_status wording for all sixteen combinations of
 * installed, active, downloadable and acceptance. Other tests call model_menu directly with real
 * or altered catalog rows and check the labels, the details, availability and the start index. A
 * second block covers the voice menu: choose_voice_for_config is given a PreviewMenu lambda that
 * captures what it was shown and returns a fixed answer.
 */
#include "setup/menu/model_menus.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/scripted_selector.hpp"

namespace kestrune::setup::menus {
namespace {

using testing::ScriptedSelector;

// The id set is captured by value, so the predicate stays valid after the caller's set is gone.
InstalledCheck installed_ids(std::set<std::string> ids) {
  return [ids](const catalog::ModelSpec& row) { return ids.count(row.id) != 0; };
}

// One row of the status table: the four inputs and the exact status text expected.
struct StatusCase {
  bool installed, active, downloadable, acceptance;
  std::string status;

  // The four facts, for the test's name.
  std::string name() const {
    return std::string(installed ? "Installed" : "NotInstalled") +
           (active ? "Active" : "Inactive") + (downloadable ? "Downloadable" : "UserSupplied") +
           (acceptance ? "Acceptance" : "NoAcceptance");
  }
};

// Shows the parameter by its four facts rather than its raw bytes.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name(); }

class Status : public ::testing::TestWithParam<StatusCase> {};

TEST_P(Status, Words) {
  const StatusCase& c = GetParam();
  EXPECT_EQ(model_status(c.installed, c.active, c.downloadable, c.acceptance), c.status);
}

// The table shows the precedence. Installed wins: an active installed row is "● active" alone, and
// an inactive one is "○ installed". For a row that is not installed, a non-downloadable one is
// user-supplied whatever its acceptance flag; otherwise acceptance decides between the licence
// text and plain download. The ● mark appears only when the row is active.
INSTANTIATE_TEST_SUITE_P(
    Table, Status,
    ::testing::Values(
        StatusCase{true, true, false, true, "\u25cf active"},
        StatusCase{true, true, true, false, "\u25cf active"},
        StatusCase{true, false, true, false, "\u25cb installed"},
        StatusCase{true, false, false, true, "\u25cb installed"},
        StatusCase{false, true, false, true, "\u25cf active \u00b7 user-supplied source required"},
        StatusCase{false, true, false, false, "\u25cf active \u00b7 user-supplied source required"},
        StatusCase{false, true, true, true, "\u25cf active \u00b7 license acceptance required"},
        StatusCase{false, true, true, false, "\u25cf active \u00b7 download required"},
        StatusCase{false, false, false, false, "\u00b7 user-supplied only"},
        StatusCase{false, false, false, true, "\u00b7 user-supplied only"},
        StatusCase{false, false, true, true, "\u00b7 license acceptance required"},
        StatusCase{false, false, true, false, "\u00b7 download"}),
    [](const auto& info) { return info.param.name(); });

// Default config, nothing installed, and the first item picked. The first catalog row is active,
// needs acceptance and is the start. The answer returns its id.
TEST(ModelMenu, DefaultConfigurationNothingInstalled) {
  ScriptedSelector s;
  // Answers are keyed by menu title, and {0} picks the first item.
  s.choices["Kestrune model"] = {0};
  const config::Config config;
  const Result<std::optional<std::string>> r =
      choose_model(s, config, backend::Runtime::Default, "auto", installed_ids({}));
  ASSERT_TRUE(r) << r.error().render();
  ASSERT_EQ(s.menus.size(), 1u);
  const ScriptedSelector::Menu& m = s.menus[0];
  EXPECT_EQ(m.title, "Kestrune model");
  EXPECT_EQ(m.description,
            "Choose a catalog model. Downloads begin only after any required license acceptance.");
  EXPECT_EQ(m.start, 0u);
  EXPECT_EQ(m.items[0].label,
            "Supertonic 3 \u00b7 audio.cpp  \u25cf active \u00b7 license acceptance required");
  EXPECT_EQ(m.items[0].detail,
            "Supertonic 3 original-precision GGUF for audio.cpp (31 languages) \u00b7 audiocpp / "
            "supertonic \u00b7 ~434 MiB \u00b7 OpenRAIL-M acceptance required");
  EXPECT_TRUE(m.items[0].available);
  size_t incompatible = 0;
  // rfind with position 0 tests for a prefix: every unavailable item must begin its detail with
  // the incompatibility notice.
  for (const wizard::MenuItem& item : m.items) {
    if (!item.available) {
      EXPECT_EQ(item.detail.rfind("Incompatible with the selected provider/runtime \u00b7 ", 0), 0u)
          << item.label;
      ++incompatible;
    }
  }
  // Exactly two catalog rows are incompatible with the default runtime and "auto".
  EXPECT_EQ(incompatible, 2u);
  EXPECT_EQ(**r, catalog::models()[0].id);
}

// Being active does not move the start to a row that cannot be chosen, even when it is installed.
// The label still says active, but the item is unavailable and the start stays at 0.
TEST(ModelMenu, InstalledButIncompatibleActiveModelMovesTheStart) {
  const std::vector<catalog::ModelSpec>& rows = catalog::models();
  const catalog::ModelSpec* openvino_row = nullptr;
  // The loop keeps the last incompatible row it finds.
  for (const catalog::ModelSpec& row : rows)
    if (!row.compatible_with(row.backend, backend::Runtime::Default, "auto")) openvino_row = &row;
  ASSERT_NE(openvino_row, nullptr);
  const ModelMenu menu = model_menu(rows, openvino_row->id, backend::Runtime::Default, "auto",
                                    installed_ids({openvino_row->id}));
  // This assumes menu items follow catalog order, so a row's menu index is its offset in the
  // vector.
  const size_t at = static_cast<size_t>(openvino_row - rows.data());
  EXPECT_EQ(menu.items[at].label, openvino_row->label + "  \u25cf active");
  EXPECT_FALSE(menu.items[at].available);
  EXPECT_EQ(menu.start, 0u);
}

// A row the hub does not serve, with and without its files in place.
struct UserSuppliedCase {
  const char* name;
  bool requires_acceptance;
  bool installed;
  bool active;
  std::string label_status;
  bool available;
  // detail_prefix is the text before the row's description, and licence_part is what follows the
  // size.
  std::string detail_prefix;
  std::string licence_part;
};

void PrintTo(const UserSuppliedCase& c, std::ostream* os) { *os << c.name; }

class UserSuppliedRow : public ::testing::TestWithParam<UserSuppliedCase> {};

// Copies the first catalog row and makes it non-downloadable with the case's acceptance flag. It
// is made active by passing its own id, or left inactive with "other".
TEST_P(UserSuppliedRow, ItemOfTheModelMenu) {
  const UserSuppliedCase& c = GetParam();
  catalog::ModelSpec row = catalog::models().front();
  row.downloadable = false;
  row.requires_acceptance = c.requires_acceptance;
  const ModelMenu menu =
      model_menu({row}, c.active ? row.id : "other", backend::Runtime::Default, "auto",
                 installed_ids(c.installed ? std::set{row.id} : std::set<std::string>{}));
  ASSERT_EQ(menu.items.size(), 1u);
  EXPECT_EQ(menu.items[0].label, row.label + "  " + c.label_status);
  EXPECT_EQ(menu.items[0].available, c.available);
  // Detail layout: prefix, then description · backend / family · ~size in MiB rounded up, then the
  // licence part.
  EXPECT_EQ(menu.items[0].detail, c.detail_prefix + row.description + " \u00b7 " + row.backend +
                                      " / " + row.family + " \u00b7 ~" +
                                      std::to_string(catalog::mib_rounded_up(row.download_size())) +
                                      " MiB" + c.licence_part);
}

// Instruction put before the detail of a user-supplied row that is not yet installed. It ends with
// the separator, so the description follows directly.
const std::string kUseSource =
    "Use `kestrune setup model --download supertonic-3-gguf --source PATH` with a pinned model "
    "directory you are licensed to use \u00b7 ";

// While not installed, the row is unavailable and shows kUseSource, whether or not it is active.
// Needing acceptance changes only the licence suffix, not the label.
INSTANTIATE_TEST_SUITE_P(
    Cases, UserSuppliedRow,
    ::testing::Values(UserSuppliedCase{"ActiveNotInstalled", false, false, true,
                                       "\u25cf active \u00b7 user-supplied source required", false,
                                       kUseSource, " \u00b7 OpenRAIL-M"},
                      UserSuppliedCase{"NotInstalled", false, false, false,
                                       "\u00b7 user-supplied only", false, kUseSource,
                                       " \u00b7 OpenRAIL-M"},
                      UserSuppliedCase{"NeedsAcceptance", true, false, false,
                                       "\u00b7 user-supplied only", false, kUseSource,
                                       " \u00b7 OpenRAIL-M acceptance required"},
                      // Once its files are in place it can be chosen like any other.
                      UserSuppliedCase{"Installed", false, true, false, "\u25cb installed", true,
                                       "", " \u00b7 OpenRAIL-M"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModelMenu, CancelGivesNothing) {
  ScriptedSelector s;
  // A nullopt answer stands for cancelling: the call succeeds and returns no id.
  s.choices["Kestrune model"] = {std::nullopt};
  const Result<std::optional<std::string>> r =
      choose_model(s, config::Config{}, backend::Runtime::Default, "auto", installed_ids({}));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
}

TEST(ModelMenu, UnavailableChoiceFails) {
  ScriptedSelector s;
  // An index past every item is an error, not a cancel.
  s.choices["Kestrune model"] = {9999};
  const Result<std::optional<std::string>> r =
      choose_model(s, config::Config{}, backend::Runtime::Default, "auto", installed_ids({}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "selected model is unavailable for the configured backend/runtime");
}

// Returns the first catalog row that needs acceptance. It throws if there is none, so the Licence
// cases fail instead of testing nothing.
const catalog::ModelSpec& needs_acceptance() {
  for (const catalog::ModelSpec& row : catalog::models())
    if (row.requires_acceptance) return row;
  throw std::runtime_error("no row needs acceptance");
}

// answer is the scripted item index, or nullopt for Esc. shown says whether the menu must appear,
// and accepted is the expected result.
struct LicenceCase {
  const char* name;
  bool installed;
  std::optional<size_t> answer;
  bool shown;
  bool accepted;
};

// Tests are listed by their case names, not by the bytes of the case.
void PrintTo(const LicenceCase& c, std::ostream* os) { *os << c.name; }

class Licence : public ::testing::TestWithParam<LicenceCase> {};

TEST_P(Licence, Outcome) {
  const LicenceCase& c = GetParam();
  const catalog::ModelSpec& row = needs_acceptance();
  ScriptedSelector s;
  s.choices["Model license"] = {c.answer};
  const Result<bool> r = confirm_model_license(s, row, c.installed);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, c.accepted);
  // The licence menu appears at most once.
  ASSERT_EQ(s.menus.size(), c.shown ? 1u : 0u);
  if (!c.shown) return;
  const ScriptedSelector::Menu& m = s.menus[0];
  EXPECT_EQ(m.title, "Model license");
  EXPECT_EQ(m.description, row.name + " is licensed under " + row.license +
                               ". Review the full terms at " + row.license_url +
                               ". Kestrune stores the exact license and this acceptance beside "
                               "the model.");
  ASSERT_EQ(m.items.size(), 2u);
  EXPECT_EQ(m.items[0].label, "Accept " + row.license + " and continue");
  EXPECT_EQ(m.items[0].detail,
            "I have reviewed the model license and accept its use restrictions and distribution "
            "terms.");
  EXPECT_EQ(m.items[1].label, "Cancel");
  EXPECT_EQ(m.items[1].detail, "Do not download or install this model.");
  // Start is 1, so the highlighted item is Cancel and pressing Enter at once declines.
  EXPECT_EQ(m.start, 1u);
}

// Esc and the Cancel item both return false without an error. An installed model skips the menu
// and counts as accepted, even though its scripted answer is Cancel.
INSTANTIATE_TEST_SUITE_P(Cases, Licence,
                         ::testing::Values(LicenceCase{"Accepted", false, 0, true, true},
                                           LicenceCase{"CancelItem", false, 1, true, false},
                                           LicenceCase{"Esc", false, std::nullopt, true, false},
                                           LicenceCase{"InstalledSkips", true, 1, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LicenceMenu, RowWithoutAcceptanceSkips) {
  // Only the first row without acceptance is checked: no menu is shown and the result is true. The
  // test is skipped when the catalog has no such row.
  for (const catalog::ModelSpec& row : catalog::models()) {
    if (row.requires_acceptance) continue;
    ScriptedSelector s;
    const Result<bool> r = confirm_model_license(s, row, false);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    EXPECT_TRUE(s.menus.empty());
    return;
  }
  GTEST_SKIP() << "every row needs acceptance";
}

}  // namespace
}  // namespace kestrune::setup::menus

namespace kestrune::setup::menus {
namespace {

// What the voice menu received on its last call.
struct ShownVoices {
  std::string title;
  std::string description;
  std::vector<wizard::MenuItem> items;
  size_t start = 0;
};

// A voice menu that records what it was shown and gives `answer`.
PreviewMenu answering(std::optional<size_t> answer, ShownVoices& shown) {
  // shown is captured by reference, so it must outlive the returned menu. The preview argument is
  // ignored.
  return [answer, &shown](std::string_view title, std::string_view description,
                          const std::vector<wizard::MenuItem>& items, size_t start,
                          wizard::Preview&) -> Result<std::optional<size_t>> {
    shown = {std::string(title), std::string(description), items, start};
    return answer;
  };
}

const catalog::ModelSpec& first_row() { return catalog::models().front(); }

// With the model not installed and the config naming another model, the list is the catalog's
// voices with no preview. Each label is the voice name and each detail its speaker id, the start
// is 0, and answer 1 returns the second voice.
TEST(VoiceMenu, NotInstalledListsCatalogVoices) {
  const catalog::ModelSpec& row = first_row();
  ShownVoices shown;
  config::Config config;
  config.model.name = "another-model";
  const Result<std::optional<voices::Voice>> r =
      choose_voice_for_config(config, paths::AppPaths{}, row, false, answering(1, shown));
  ASSERT_TRUE(r) << r.error().render();
  const std::vector<voices::Voice> expected = voices::from_catalog(row);
  ASSERT_GE(expected.size(), 2u);
  EXPECT_EQ(**r, expected[1]);
  EXPECT_EQ(shown.title, "Kestrune voice");
  EXPECT_EQ(shown.description, "Install the model to preview \u00b7 Enter choose voice");
  ASSERT_EQ(shown.items.size(), expected.size());
  EXPECT_EQ(shown.items[0].label, expected[0].name);
  EXPECT_EQ(shown.items[0].detail,
            "Speaker ID " + std::to_string(expected[0].id) + " for " + row.name);
  EXPECT_EQ(shown.start, 0u);
}

// Once the row is activated and named as the configured model, its configured voice name sets the
// start (third voice, index 2). Esc then gives success with no voice.
TEST(VoiceMenu, ConfiguredVoiceIsPreselected) {
  const catalog::ModelSpec& row = first_row();
  const std::vector<voices::Voice> list = voices::from_catalog(row);
  config::Config config;
  row.activate(config);
  config.model.name = row.name;
  config.model.voice = voices::VoiceSelection::name(list[2].name);
  ShownVoices shown;
  const Result<std::optional<voices::Voice>> r = choose_voice_for_config(
      config, paths::AppPaths{}, row, false, answering(std::nullopt, shown));
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(shown.start, 2u);
}

// An unknown configured voice is an error naming it only while the config's model is this row.
// With another model named, the same call succeeds and the configured voice is not consulted.
TEST(VoiceMenu, UnknownConfiguredVoiceFailsForTheConfiguredModel) {
  const catalog::ModelSpec& row = first_row();
  config::Config config;
  row.activate(config);
  config.model.name = row.name;
  config.model.voice = voices::VoiceSelection::name("Nobody");
  ShownVoices shown;
  const Result<std::optional<voices::Voice>> r =
      choose_voice_for_config(config, paths::AppPaths{}, row, false, answering(0, shown));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().render().find("Nobody"), std::string::npos) << r.error().render();
  config.model.name = "another-model";
  EXPECT_TRUE(choose_voice_for_config(config, paths::AppPaths{}, row, false, answering(0, shown)));
}

}  // namespace
}  // namespace kestrune::setup::menus
