// The model and voice menus on a pseudo-terminal, through the menu driver with the installation
// check injected: the items as drawn, the start item, and what the menus return.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/catalog.hpp"
#include "support/harness.hpp"
#include "support/pty.hpp"

namespace kestrune::testing {
namespace {

// Checks the model menu's first frame byte for byte and the voice menu's header and start row,
// running the menu driver on a pseudo-terminal with a config.toml [model] section and the runtime,
// device and installed ids or installed flag as arguments. Drawn and row build the expected rows
// from each item's label, detail and availability, while row_line rebuilds a detail line from the
// catalog, so most cases follow catalog changes. Each case then types keys and expects a result
// line. In the model menu that line must come after the closing sequence.
const std::string kCyan = "\x1b[38;5;14m";
const std::string kGrey = "\x1b[38;5;8m";
const std::string kDefault = "\x1b[39m";
const std::string kReset = "\x1b[0m";
const std::string kOpen = "\x1b[?1049h\x1b[?25l";
const std::string kClose = "\x1b[?25h\x1b[?1049l";

std::string driver() { return build_dir() + "/tests/drivers/kestrune-menu-driver"; }

// One row of a frame: colour, text, reset, line ending.
std::string row(const std::string& colour, const std::string& text) {
  // Every row ends with the reset, so a colour never carries into the next row.
  return colour + text + kReset + "\r\n";
}

// A menu item as drawn on a terminal wide enough for every detail: its label row and its one
// detail row, in the colour its state gives.
struct Drawn {
  std::string label;
  std::string detail;
  // False for rows that cannot be chosen on the given runtime.
  bool available;

  std::string rows(bool selected) const {
    // Unavailability wins over selection: an unavailable row is grey even when it is the start.
    const std::string colour = !available ? kGrey : selected ? kCyan : kDefault;
    // Only the selected label gets the marker prefix. Others get four spaces, and the detail line
    // is always indented six.
    return row(colour, (selected ? "  \u203a " : "    ") + label) + row(colour, "      " + detail);
  }
};

// Written out in full rather than through row_line, so at least one detail line is pinned to exact
// text, size included.
const std::string kSupertonicGguf =
    "Supertonic 3 original-precision GGUF for audio.cpp (31 languages) \u00b7 audiocpp / "
    "supertonic \u00b7 ~434 MiB \u00b7 OpenRAIL-M acceptance required";
// Prefixed to the detail of rows the chosen runtime cannot use.
const std::string kIncompatible = "Incompatible with the selected provider/runtime \u00b7 ";

// The catalog row's detail line as the model menu writes it.
std::string row_line(const std::string& id) {
  // Dereferenced without a check, so the id must exist in the catalog.
  const catalog::ModelSpec& m = *catalog::model(id);
  std::string line = m.description + " \u00b7 " + m.backend + " / " + m.family + " \u00b7 ~" +
                     std::to_string(catalog::mib_rounded_up(m.download_size())) + " MiB";
  // The licence and NPU notes are appended only when their catalog flags are set, in that order.
  if (m.requires_acceptance) line += " \u00b7 " + m.license + " acceptance required";
  if (m.npu_capable) line += " \u00b7 Intel NPU compatible";
  return line;
}

struct ModelCase {
  const char* name;
  std::string model_toml;         // the [model] section of config.toml
  std::vector<std::string> args;  // runtime, device, installed ids
  std::vector<Drawn> items;       // in catalog order
  // Index of the row drawn as selected, which is also the footer's position minus one.
  size_t start;
  std::string keys;
  std::string result;
};

void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

class ModelMenuOnATerminal : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ModelMenuOnATerminal, DrawsTheRowsAndReturnsTheChoice) {
  const ModelCase& c = GetParam();
  TempHome home;
  write_file(home.config_file(), "[model]\n" + c.model_toml);
  std::vector<std::string> argv{driver(), "model"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  // The width of 400 keeps each detail on one row, as Drawn assumes.
  PtyProcess p(argv, home.envp(), 400, 24);
  ASSERT_TRUE(p.read_until("Esc cancel")) << p.output();
  std::string expected =
      "\x1b[2J\x1b[1;1HKestrune model\r\nChoose a catalog model. Downloads begin "
      "only after any required license acceptance.\r\n";
  for (size_t i = 0; i < c.items.size(); ++i) expected += c.items[i].rows(i == c.start);
  // The footer counts from 1: start 2 of four items prints "3/4".
  expected += "\x1b[2m" + std::to_string(c.start + 1) + "/" + std::to_string(c.items.size()) +
              " \u00b7 \u2191\u2193 navigate \u00b7 Enter select \u00b7 Esc cancel" + kReset;
  // Equality, not a search: before the footer the program writes only the open sequence and this
  // one frame.
  EXPECT_EQ(p.output(), kOpen + expected);
  p.write(c.keys);
  ASSERT_TRUE(p.read_until("\n" + c.result + "\r\n")) << p.output();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_LT(p.output().rfind(kClose), p.output().rfind(c.result));
}

// Worked starts and keys. With nothing installed, Enter on row 0 gives supertonic-3-gguf. On
// openvino the start is row 1, and "j" passes unavailable row 2 to give row 3,
// kokoro-82m-openvino. With kokoro-82m-gguf configured on cuda, the start is row 2, and "j" passes
// unavailable row 3 and wraps to row 0. Esc gives "cancelled".
INSTANTIATE_TEST_SUITE_P(
    Configurations, ModelMenuOnATerminal,
    ::testing::Values(
        ModelCase{
            "DefaultNothingInstalled",
            "",
            {"default", "auto"},
            {{"Supertonic 3 \u00b7 audio.cpp  \u25cf active \u00b7 license acceptance required",
              kSupertonicGguf, true},
             {"Supertonic 3 \u00b7 OpenVINO  \u00b7 license acceptance required",
              kIncompatible + row_line("supertonic-3-openvino"), false},
             {"Kokoro 82M \u00b7 audio.cpp  \u00b7 download", row_line("kokoro-82m-gguf"), true},
             {"Kokoro 82M \u00b7 OpenVINO GenAI  \u00b7 download",
              kIncompatible + row_line("kokoro-82m-openvino"), false}},
            0,
            "\r",
            "chosen supertonic-3-gguf"},
        // The active model is installed but cannot run on OpenVINO: still "● active", but
        // unavailable, and the start moves to the first available row.
        ModelCase{"InstalledActiveIncompatible",
                  "",
                  {"openvino", "cpu", "supertonic-3-gguf", "kokoro-82m-gguf"},
                  {{"Supertonic 3 \u00b7 audio.cpp  \u25cf active", kIncompatible + kSupertonicGguf,
                    false},
                   {"Supertonic 3 \u00b7 OpenVINO  \u00b7 license acceptance required",
                    row_line("supertonic-3-openvino"), true},
                   {"Kokoro 82M \u00b7 audio.cpp  \u25cb installed",
                    kIncompatible + row_line("kokoro-82m-gguf"), false},
                   {"Kokoro 82M \u00b7 OpenVINO GenAI  \u00b7 download",
                    row_line("kokoro-82m-openvino"), true}},
                  1,
                  "j\r",
                  "chosen kokoro-82m-openvino"},
        ModelCase{"ActiveNeedsDownload",
                  "name = \"kokoro-82m-gguf\"\nfamily = \"kokoro\"\n",
                  {"cuda", "gpu", "supertonic-3-openvino"},
                  {{"Supertonic 3 \u00b7 audio.cpp  \u00b7 license acceptance required",
                    kSupertonicGguf, true},
                   {"Supertonic 3 \u00b7 OpenVINO  \u25cb installed",
                    kIncompatible + row_line("supertonic-3-openvino"), false},
                   {"Kokoro 82M \u00b7 audio.cpp  \u25cf active \u00b7 download required",
                    row_line("kokoro-82m-gguf"), true},
                   {"Kokoro 82M \u00b7 OpenVINO GenAI  \u00b7 download",
                    kIncompatible + row_line("kokoro-82m-openvino"), false}},
                  2,
                  "j\r",
                  "chosen supertonic-3-gguf"},
        ModelCase{
            "ActiveInstalledEsc",
            "",
            {"default", "auto", "supertonic-3-gguf"},
            {{"Supertonic 3 \u00b7 audio.cpp  \u25cf active", kSupertonicGguf, true},
             {"Supertonic 3 \u00b7 OpenVINO  \u00b7 license acceptance required",
              kIncompatible + row_line("supertonic-3-openvino"), false},
             {"Kokoro 82M \u00b7 audio.cpp  \u00b7 download", row_line("kokoro-82m-gguf"), true},
             {"Kokoro 82M \u00b7 OpenVINO GenAI  \u00b7 download",
              kIncompatible + row_line("kokoro-82m-openvino"), false}},
            0,
            "\x1b",
            "cancelled"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the voice menu ---------------------------------------------------------------------------

struct VoiceCase {
  const char* name;
  std::string model_toml;
  // The model id passed to the driver, which may differ from the configured one.
  std::string model;
  // Passed as the driver's installed argument, "1" or "0".
  std::string installed;
  // The expected description line; it differs with the installed flag.
  std::string description;
  std::string first_frame_has;  // the selected row, or the footer
  std::string keys;
  std::string result;
};

void PrintTo(const VoiceCase& c, std::ostream* os) { *os << c.name; }

class VoiceMenuChoices : public ::testing::TestWithParam<VoiceCase> {};

const std::string kInstalled = "Space play/stop sample \u00b7 Enter choose voice";
const std::string kNotInstalled = "Install the model to preview \u00b7 Enter choose voice";

// Only the header is pinned exactly; the rest of the frame is checked by the one substring in
// first_frame_has.
TEST_P(VoiceMenuChoices, OnATerminal) {
  const VoiceCase& c = GetParam();
  TempHome home;
  write_file(home.config_file(), "[model]\n" + c.model_toml);
  PtyProcess p({driver(), "voice", c.model, c.installed}, home.envp(), 200, 40);
  ASSERT_TRUE(p.read_until("Esc cancel")) << p.output();
  EXPECT_EQ(
      p.output().rfind(kOpen + "\x1b[2J\x1b[1;1HKestrune voice\r\n" + c.description + "\r\n", 0),
      0u)
      << p.output();
  EXPECT_NE(p.output().find(c.first_frame_has), std::string::npos) << p.output();
  p.write(c.keys);
  ASSERT_TRUE(p.read_until("\n" + c.result + "\r\n")) << p.output();
  EXPECT_EQ(p.wait(), 0);
}

const catalog::VoiceSpec& kokoro_voice(size_t i) {
  // Indexes without a bound check; the cases use only voices 0 and 1.
  return catalog::model("kokoro-82m-gguf")->voices[i];
}

INSTANTIATE_TEST_SUITE_P(
    Models, VoiceMenuChoices,
    ::testing::Values(
        VoiceCase{"ConfiguredVoicePreselected", "voice = \"m3\"\n", "supertonic-3-gguf", "1",
                  kInstalled,
                  kCyan + "  \u203a M3" + kReset + "\r\n" + kCyan +
                      "      Speaker ID 2 for supertonic-3-gguf" + kReset,
                  "j\r", "chosen M4 3"},
        VoiceCase{"NotInstalledCatalogVoices", "", "kokoro-82m-gguf", "0", kNotInstalled,
                  kCyan + "  \u203a " + kokoro_voice(0).name + kReset + "\r\n" + kCyan +
                      "      Speaker ID " + std::to_string(kokoro_voice(0).id) +
                      " for kokoro-82m-gguf" + kReset,
                  "j\r",
                  "chosen " + kokoro_voice(1).name + " " + std::to_string(kokoro_voice(1).id)},
        // A voice the configured model lacks means nothing for another model.
        VoiceCase{
            "OtherModelIgnoresTheConfiguredVoice", "voice = \"Nobody\"\n", "kokoro-82m-gguf", "0",
            kNotInstalled,
            "1/" + std::to_string(catalog::model("kokoro-82m-gguf")->voices.size()) + " \u00b7",
            "\x03", "cancelled"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VoiceMenuChoices, UnknownConfiguredVoiceFailsBeforeTheMenu) {
  TempHome home;
  write_file(home.config_file(), "[model]\nvoice = \"Nobody\"\n");
  PtyProcess p({driver(), "voice", "supertonic-3-gguf", "1"}, home.envp(), 200, 40);
  ASSERT_TRUE(p.read_until("\r\n", std::chrono::seconds(20), 2)) << p.output();
  EXPECT_EQ(p.wait(), 1);
  // Equality shows that no screen was opened. The error lists each of supertonic's voices with its
  // id.
  EXPECT_EQ(p.output(),
            "\r\nerror: voice Nobody is unavailable; choose M1 (0), M2 (1), M3 (2), M4 (3), M5 "
            "(4), F1 (5), F2 (6), F3 (7), F4 (8), F5 (9)\r\n");
}

}  // namespace
}  // namespace kestrune::testing
