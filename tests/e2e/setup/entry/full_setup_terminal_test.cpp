// The main menu's "Full setup" on a pseudo-terminal, through the test build that reads a fake PCI
// tree instead of the machine's: the menus start on the recommendation of a machine without
// accelerators, and "Apply setup" installs, proves and saves the model from the hub stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/setup/install_support.hpp"
#include "support/pty.hpp"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;

const std::string kModel = "supertonic-3-gguf";
// These are the bytes the program writes as it leaves its full-screen menus. The tests take
// everything after their last occurrence as the plain message printed afterwards.
const std::string kClose = "\x1b[?25h\x1b[?1049l";
// This is the prefix of the highlighted row. A match that includes it proves which entry a menu
// starts on, not only that the entry is listed.
const std::string kSelected = "\x1b[38;5;14m  \u203a ";
// Bounds each wait for terminal output, so a menu that never appears fails the current expectation
// instead of hanging the test.
constexpr auto kWait = std::chrono::seconds(20);

class FullSetupTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    // The PCI root is left empty, which is what makes CPU the only recommendation the menus start
    // on.
    fs::create_directories(pci_root());
    TempHome& home = h.home;
    home.prepend_path(fakes_dir() + "/bin");
    home.env["TERM"] = "xterm";
    home.env["KESTRUNE_TEST_PCI_ROOT"] = pci_root();
    home.env["KESTRUNE_LIBRARY_PATH"] = fakes_build_dir() + "/audiocpp";
    home.env["FAKE_PW_DUMP_EXIT"] = "1";  // no audio server: the device menu offers the default
    home.env["FAKE_SYSTEMCTL_LOG"] = home.root() + "/systemctl.log";
    home.env["FAKE_SYSTEMCTL_STATE"] = home.root() + "/systemctl-state";
    fs::create_directories(home.root() + "/systemctl-state");
  }

  std::string pci_root() const { return h.home.root() + "/pci"; }
  std::string launcher() const {
    return h.home.home() + "/.local/share/applications/kestrune-settings.desktop";
  }

  // The terminal is 80 columns by 24 rows. Long descriptions wrap at this width, which is why
  // checks on descriptions go through plain().
  PtyProcess setup() { return PtyProcess({test_catalog_binary(), "setup"}, h.home.envp(), 80, 24); }

  // Waits for the next complete frame of the menu titled `title`; returns where it starts.
  size_t next_menu(PtyProcess& p, const std::string& title, size_t from) {
    // The title is matched together with the escape that starts a frame and the line break after
    // it, so the title is not caught inside other text. The following wait for the "Esc cancel"
    // footer makes sure the whole frame has arrived before frame() cuts it out.
    EXPECT_TRUE(p.read_until("\x1b[1;1H" + title + "\r\n", kWait, from)) << p.output();
    const size_t at = p.output().find("\x1b[1;1H" + title + "\r\n", from);
    EXPECT_TRUE(p.read_until("Esc cancel", kWait, at)) << p.output();
    return at;
  }
  std::string frame(const PtyProcess& p, size_t at) const {
    // The frame ends just before the footer. If there is no footer, the rest of the output is
    // taken.
    const size_t end = p.output().find("Esc cancel", at);
    return p.output().substr(at, end == std::string::npos ? std::string::npos : end - at);
  }

  // The frame's text as a reader sees it: colours dropped, line breaks and runs of blanks made
  // one blank, so that a wrapped text reads as one line again.
  static std::string plain(const std::string& frame) {
    std::string out;
    for (size_t i = 0; i < frame.size();) {
      if (frame[i] == '\x1b') {
        // An escape sequence is skipped up to the first of the letters m, H, J, l or h. An
        // unterminated sequence drops the rest of the frame.
        const size_t end = frame.find_first_of("mHJlh", i + 1);
        i = end == std::string::npos ? frame.size() : end + 1;
        continue;
      }
      // Carriage returns and line feeds become blanks, so a wrapped line joins its continuation.
      const char c = frame[i++] == '\r' || frame[i - 1] == '\n' ? ' ' : frame[i - 1];
      // A blank is kept only after a non-blank, so leading blanks vanish and runs of blanks
      // collapse to one. For example, "a\r\n  b" becomes "a b".
      if (c != ' ' || (!out.empty() && out.back() != ' ')) out += c;
    }
    return out;
  }

  // One value of the saved file, read by an independent TOML reader.
  std::string saved(const std::string& table, const std::string& key) const {
    // The config path, table and key are passed as argv. The value is printed with print(), so a
    // number such as 7 comes back as "7".
    const RunResult r = run_program(
        {"/usr/bin/python3", "-c",
         "import sys,tomllib;print(tomllib.load(open(sys.argv[1],'rb'))[sys.argv[2]][sys.argv[3]])",
         h.home.config_file(), table, key},
        h.home.envp());
    EXPECT_EQ(r.status, 0) << r.err;
    // The trailing newline that print adds is dropped. Empty output is returned as it is.
    return r.out.empty() ? r.out : r.out.substr(0, r.out.size() - 1);
  }

  InstallHome h;
};

TEST_F(FullSetupTerminal, MenusStartOnTheRecommendationAndShowTheRealCatalog) {
  // The frames below are then checked against real catalog entries, including the note on models
  // of other runtimes.
  h.home.env.erase("KESTRUNE_TEST_CATALOG");  // the catalog shipped with the program
  PtyProcess p = setup();
  size_t at = next_menu(p, "Kestrune setup", 0);
  // Enter accepts the highlighted entry, so each step keeps what its menu started on.
  p.write("\r");
  at = next_menu(p, "Kestrune runtime", at);
  EXPECT_NE(frame(p, at).find(kSelected + "audio.cpp \u00b7 CPU \u00b7 Recommended\x1b[0m"),
            std::string::npos)
      << frame(p, at);
  p.write("\r");
  at = next_menu(p, "Kestrune device", at);
  EXPECT_NE(frame(p, at).find(kSelected + "CPU \u00b7 Recommended\x1b[0m"), std::string::npos)
      << frame(p, at);
  p.write("\r");
  at = next_menu(p, "Kestrune model", at);
  const std::string models = frame(p, at);
  EXPECT_NE(models.find(kSelected +
                        "Supertonic 3 \u00b7 audio.cpp  \u25cf active \u00b7 license acceptance "
                        "required\x1b[0m"),
            std::string::npos)
      << models;
  EXPECT_NE(plain(models).find(
                "Supertonic 3 original-precision GGUF for audio.cpp (31 languages) \u00b7 "
                "audiocpp / supertonic \u00b7 ~434 MiB \u00b7 OpenRAIL-M acceptance required"),
            std::string::npos)
      << plain(models);
  // Models of another provider or runtime stay listed and carry this mark rather than being
  // hidden.
  EXPECT_NE(plain(models).find("Incompatible with the selected provider/runtime \u00b7 "),
            std::string::npos)
      << plain(models);
  p.write("\r");
  at = next_menu(p, "Kestrune voice", at);
  // Space asks for a voice preview. With no model installed, the menu shows a notice instead of
  // playing anything.
  p.write(" ");
  EXPECT_TRUE(p.read_until("Install this model first to preview its voices.", kWait, at))
      << p.output();
  // Escape cancels the whole setup. The checks that follow confirm that no config, launcher or
  // models directory was written.
  p.write("\x1b");
  ASSERT_EQ(p.wait(), 0) << p.output();
  const size_t close = p.output().rfind(kClose);
  ASSERT_NE(close, std::string::npos);
  EXPECT_EQ(p.output().substr(close + kClose.size()), "Setup cancelled.\r\n");
  EXPECT_FALSE(exists(h.home.config_file()));
  EXPECT_FALSE(exists(launcher()));
  EXPECT_FALSE(exists(h.models_dir()));
}

class FullSetupApply : public FullSetupTerminal {
 protected:
  void SetUp() override {
    FullSetupTerminal::SetUp();
    // The 4096 bytes are served as model.bin. pin ties the row's file to these bytes and to the
    // hub URL.
    const std::string body = bytes_of(4096);
    hub.put("model.bin", body);
    // The default model of audio.cpp: the one a new runtime choice activates.
    Row row;
    // The id must equal kModel, because the confirmation text and the saved model name are checked
    // against it.
    row.id = kModel;
    row.files = {pin("model.bin", body, hub.url("ok/model.bin"))};
    // The second voice has ID 7, which differs from its position 1. A saved voice of 7 therefore
    // proves that the ID, not the index, is stored.
    row.voices = {{0, "M1"}, {7, "F1"}};
    row.steps = 5;
    h.set_catalog({row});
  }

  // Through every chooser to the confirmation: runtime and device as recommended, the one model,
  // its second voice, the default output. Returns where the confirmation starts.
  size_t to_confirmation(PtyProcess& p) {
    size_t at = next_menu(p, "Kestrune setup", 0);
    // Enter in each of these menus keeps the recommended runtime, device and model. Each menu is
    // awaited before the next key is sent.
    for (const char* title : {"Kestrune runtime", "Kestrune device", "Kestrune model"}) {
      p.write("\r");
      at = next_menu(p, title, at);
    }
    p.write("\r");
    at = next_menu(p, "Kestrune voice", at);
    // "j" moves down one row before Enter, which picks F1 (ID 7).
    p.write("j\r");
    at = next_menu(p, "Audio device", at);
    p.write("\r");
    return next_menu(p, "Apply Kestrune setup", at);
  }

  Hub hub;
};

TEST_F(FullSetupApply, CancelInTheConfirmationLeavesBothFilesAsTheyWere) {
  fs::create_directories(h.home.config_dir());
  const std::string before = "[audio]\ndevice = \"default\"\n";
  write_file(h.home.config_file(), before);
  PtyProcess p = setup();
  const size_t at = to_confirmation(p);
  EXPECT_NE(
      plain(frame(p, at))
          .find("Runtime: default \u00b7 Device: cpu \u00b7 Model: " + kModel +
                " \u00b7 Voice: F1 (ID 7) "
                "\u00b7 Output: default \u00b7 Service unit: unchanged (`kestrune setup systemd` "
                "installs it)"),
      std::string::npos)
      << plain(frame(p, at));
  // "j" moves to the confirmation's second choice, which cancels. The config written beforehand
  // must stay byte for byte.
  p.write("j\r");
  ASSERT_EQ(p.wait(), 0) << p.output();
  const size_t close = p.output().rfind(kClose);
  ASSERT_NE(close, std::string::npos);
  EXPECT_EQ(p.output().substr(close + kClose.size()), "Setup cancelled; no changes were made.\r\n");
  EXPECT_EQ(read_file(h.home.config_file()), before);
  EXPECT_FALSE(exists(launcher()));
  EXPECT_FALSE(exists(h.models_dir()));
}

TEST_F(FullSetupApply, ApplyInstallsProvesAndSavesEveryChoice) {
  PtyProcess p = setup();
  to_confirmation(p);
  // Enter applies the setup. The 120-second limit covers the download, the install and the
  // provider's proof.
  p.write("\r");
  ASSERT_EQ(p.wait(std::chrono::seconds(120)), 0) << p.output();
  const size_t close = p.output().rfind(kClose);
  ASSERT_NE(close, std::string::npos);
  const std::string after = p.output().substr(close + kClose.size());
  const std::string summary =
      "model: " + h.model_dir(kModel) + "\r\nconfig: " + h.home.config_file() +
      "\r\nlauncher: " + launcher() +
      "\r\nservice: unchanged (optional; run `kestrune setup systemd` to install)\r\n";
  // The summary is checked only as a suffix, because installation progress is printed before it.
  EXPECT_TRUE(after.ends_with(summary)) << after;

  EXPECT_EQ(saved("backend", "kind"), "audiocpp");
  EXPECT_EQ(saved("backend", "runtime"), "default");
  EXPECT_EQ(saved("backend", "device"), "cpu");
  // The library is saved as the canonical path of the provider found through
  // KESTRUNE_LIBRARY_PATH.
  EXPECT_EQ(saved("backend", "library"),
            fs::canonical(fakes_build_dir() + "/audiocpp/libaudiocpp.so").string());
  EXPECT_EQ(saved("model", "name"), kModel);
  EXPECT_EQ(saved("model", "voice"), "7");
  EXPECT_EQ(saved("audio", "device"), "default");

  ASSERT_TRUE(exists(launcher()));
  // Validation runs only where desktop-file-validate is installed.
  if (const std::optional<std::string> validate = find_program("desktop-file-validate")) {
    const RunResult r = run_program({*validate, launcher()}, h.home.envp());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
  EXPECT_EQ(h.leftovers(), std::vector<std::string>{});
  // No "setup-probe-" entry may remain anywhere in the home once the setup has ended.
  for (const auto& entry : fs::recursive_directory_iterator(h.home.root())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("setup-probe-")) << entry.path();
  }
}

}  // namespace
}  // namespace kestrune::testing
