// The full setup's transaction with every outside step replaced: which failures put both files
// back, when a service is restarted again, and what is refused before anything changes.
#include "setup/flows/full_setup.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/sha256.hpp"
#include "catalog/catalog.hpp"
#include "engine/engine.hpp"
#include "setup/system/launcher.hpp"
#include "setup/system/systemd.hpp"
#include "support/fifo.hpp"
#include "support/harness.hpp"

namespace kestrune::setup {
namespace {

namespace fs = std::filesystem;
using testing::exists;
using testing::read_file;
using testing::TempHome;
using testing::write_file;

// The tiny row's single file; its size and SHA-256 are pinned in the row, so the copies placed in
// the download cache match it.
const std::string kModelBytes = "a tiny test model\n";

// The shipped rows and one small row whose single file the tests put in the download cache, so
// the installation needs no network. Replaced once per process.
void add_tiny_row() {
  // A static lambda runs once per process; adding the rows again in a later test would give
  // duplicate ids.
  static const bool added = [] {
    // Starts from whatever the catalog holds now, so the shipped rows stay.
    std::vector<catalog::ModelSpec> rows = catalog::models();
    catalog::ModelSpec tiny;
    tiny.id = tiny.name = tiny.label = "tiny";
    tiny.backend = "audiocpp";
    tiny.family = "supertonic";
    tiny.description = "a test model";
    tiny.license = "MIT";
    tiny.license_url = "https://127.0.0.1:9/licence";
    tiny.license_status = "MIT (test weights)";
    tiny.downloadable = true;
    tiny.source_revision = "rev-1";
    tiny.license_file = "MODEL-LICENSE";
    tiny.license_sha256 = std::string(64, '0');
    tiny.model_file = "model.bin";
    tiny.language = "en";
    tiny.steps = 5;
    tiny.voices = {{0, "M1"}, {3, "F1"}};
    tiny.files = {{"model.bin", "https://127.0.0.1:9/model.bin", kModelBytes.size(),
                   sha256::hex_digest(kModelBytes).value()}};
    // A copy of the tiny row under another id and backend, flagged for OpenVINO and NPU; it keeps
    // the same file and digest, so the same bytes serve both cached copies.
    catalog::ModelSpec npu = tiny;
    npu.id = npu.name = npu.label = "tiny-npu";
    npu.backend = "supertonic";
    npu.openvino_capable = npu.npu_capable = true;
    rows.push_back(std::move(tiny));
    rows.push_back(std::move(npu));
    catalog::replace_models(std::move(rows));
    return true;
  }();
  (void)added;
}

// A backend that returns 240 silent samples at 24000 Hz, that is 10 ms of audio, for any text,
// voice and speed.
struct SilentBackend : engine::TtsBackend {
  std::string_view kind() const override { return "audiocpp"; }
  std::int32_t sample_rate() const override { return 24000; }
  std::int32_t num_voices() const override { return 10; }
  Result<std::vector<float>> generate(std::string_view, std::int32_t, float) const override {
    return std::vector<float>(240, 0.0f);
  }
};

// Where the transaction fails, if anywhere.
enum class Fault { None, Proof, Launcher, WrongLauncher, Checks, Reload, Summary };

// A private home, the tiny model in the download cache, and hooks that record what the
// transaction asked of the service.
class FullSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    add_tiny_row();
    paths_ = home_.app_paths();
    // The model file is placed in the download cache under each row's id, so installing either row
    // needs no network.
    write_file(paths_.data_dir + "/downloads/tiny/model.bin", kModelBytes);
    write_file(paths_.data_dir + "/downloads/tiny-npu/model.bin", kModelBytes);
    config_.backend.library = testing::fakes_build_dir() + "/audiocpp/libaudiocpp.so";

    // Counts calls so tests can check that the service's activity is asked exactly once, or never
    // when setup is refused.
    hooks_.service_active = [this] {
      ++activity_checks_;
      return active_;
    };
    // Records each reload's was_active and process group; with Fault::Reload the first call fails,
    // and later calls fail only when second_reload_fails_ is set. Otherwise it reports was_active
    // as "restarted".
    hooks_.reload_if_was_active = [this](bool was_active, systemd::Group group) -> Result<bool> {
      reloads_.push_back(was_active);
      reload_groups_.push_back(group);
      if (fault_ == Fault::Reload && (reloads_.size() == 1 || second_reload_fails_))
        return kestrune::fail("kestrune.service stopped while applying setup changes");
      return was_active;
    };
    // Fault::Launcher fails before writing anything; Fault::WrongLauncher writes the real path but
    // reports another one.
    hooks_.install_launcher = [this](const paths::AppPaths& p) -> Result<std::string> {
      if (fault_ == Fault::Launcher) return kestrune::fail("cannot write the launcher");
      write_file(menu::launcher_path(p), "[Desktop Entry]\nName=new\n");
      if (fault_ == Fault::WrongLauncher) return std::string("/elsewhere/kestrune.desktop");
      return menu::launcher_path(p);
    };
    // Keeps the configuration text the checks saw; before_checks_ lets a test change the tree just
    // before the checks run.
    hooks_.checks = [this](const std::string& config_path, const paths::AppPaths&,
                           bool) -> Result<void> {
      checked_ = read_file(config_path);
      if (before_checks_) before_checks_();
      if (fault_ == Fault::Checks) return kestrune::fail("setup checks failed");
      return {};
    };
    // Records "proof" before any fault, so steps_ shows whether the proof was reached; the engine
    // is built on the silent backend.
    hooks_.load_engine = [this](const config::Config& config,
                                const paths::AppPaths& p) -> Result<engine::Engine> {
      steps_.push_back("proof");
      if (fault_ == Fault::Proof) return kestrune::fail("no provider");
      return engine::Engine::load(
          config, p,
          [](const config::Config&, const paths::AppPaths&,
             backend::Runtime) -> Result<std::unique_ptr<engine::TtsBackend>> {
            return std::unique_ptr<engine::TtsBackend>(std::make_unique<SilentBackend>());
          });
    };
  }

  // By default voice 3, the tiny row's second voice, on the tiny model.
  Result<void> run_menu_entry(std::int32_t voice = 3, const std::string& model = "tiny") {
    return setup_all_with_config_and_preparer(config_, paths_.config_file, paths_, model, voice,
                                              std::nullopt, hooks_);
  }

  // Runs the menu entry with standard output captured.
  Result<void> run_captured(std::string& out, std::int32_t voice = 3,
                            const std::string& model = "tiny") {
    ::testing::internal::CaptureStdout();
    Result<void> r = run_menu_entry(voice, model);
    out = ::testing::internal::GetCapturedStdout();
    return r;
  }

  std::string launcher() const { return menu::launcher_path(paths_); }
  std::string model_dir() const { return paths_.data_dir + "/models/tiny"; }

  TempHome home_;
  paths::AppPaths paths_;
  config::Config config_;
  FullSetupHooks hooks_;
  // What service_active reports, that is, whether the daemon was active before setup.
  bool active_ = false;
  Fault fault_ = Fault::None;
  bool second_reload_fails_ = false;
  std::function<void()> before_checks_;
  int activity_checks_ = 0;
  std::vector<bool> reloads_;
  std::vector<systemd::Group> reload_groups_;
  std::vector<std::string> steps_;
  std::string checked_;
};

// The preparation hook records whether the model file already exists when it runs, so steps_ shows
// that the install comes before it and the proof after it.
TEST_F(FullSetup, NpuConfigurationCompilesItsCacheBetweenTheInstallAndTheProof) {
  config_.backend.kind = "supertonic";
  config_.backend.runtime = backend::Runtime::Openvino;
  config_.backend.device = "npu";
  config_.backend.library.reset();
  hooks_.prepare_npu =
      [this](const config::Config& config,
             const paths::AppPaths&) -> Result<std::optional<supertonic::NpuCacheState>> {
    steps_.push_back(exists(paths_.data_dir + "/models/tiny-npu/model.bin") ? "npu after install"
                                                                            : "npu");
    EXPECT_EQ(config.model.name, "tiny-npu");
    supertonic::NpuCacheState state;
    state.required = state.ready = true;
    state.directory = "/cache/npu";
    state.detail = "4 shapes";
    return std::optional<supertonic::NpuCacheState>(state);
  };
  std::string out;
  Result<void> r = run_captured(out, 0, "tiny-npu");
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(steps_, (std::vector<std::string>{"npu after install", "proof"}));
  // Only the beginning is compared; the lines from "model: " on depend on the paths.
  EXPECT_TRUE(out.starts_with(
      "Compiling the fixed Supertonic shape set for Intel NPU. This can take several minutes; "
      "setup will wait.\nIntel NPU cache ready: /cache/npu (4 shapes)\nmodel: "))
      << out;
}

// A failing preparation stops the run before the proof (steps_ stays empty), and the prior
// configuration comes back while no launcher is written.
TEST_F(FullSetup, NpuPreparationThatFailsPutsTheFilesBack) {
  config_.backend.kind = "supertonic";
  config_.backend.runtime = backend::Runtime::Openvino;
  config_.backend.device = "npu";
  config_.backend.library.reset();
  write_file(paths_.config_file, "[model]\n");
  hooks_.prepare_npu =
      [](const config::Config&,
         const paths::AppPaths&) -> Result<std::optional<supertonic::NpuCacheState>> {
    return kestrune::fail("compile failed");
  };
  std::string out;
  Result<void> r = run_captured(out, 0, "tiny-npu");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "compile failed");
  // The proof was never reached.
  EXPECT_EQ(steps_, std::vector<std::string>{});
  EXPECT_EQ(read_file(paths_.config_file), "[model]\n");
  EXPECT_FALSE(exists(launcher()));
}

// files_before says whether a configuration and a launcher existed before the run; reloads lists
// the was_active of each reload call in order.
struct FailureCase {
  std::string name;
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
  Fault fault;
  bool active;
  bool files_before;
  std::string error;  // "<launcher>" stands for the launcher path
  std::vector<bool> reloads;
};

class FullSetupFailure : public FullSetup, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FullSetupFailure, PutsBothFilesBackAndKeepsTheModel) {
  const FailureCase& c = GetParam();
  fault_ = c.fault;
  active_ = c.active;
  const std::string old_config = "[model]\nvoice = \"F1\"\n";
  const std::string old_launcher = "[Desktop Entry]\nName=old\n";
  if (c.files_before) {
    write_file(paths_.config_file, old_config);
    write_file(launcher(), old_launcher);
  }
  std::string out;
  // A write to a pipe whose read end is closed fails with EPIPE; SIGPIPE is ignored so that the
  // write returns an error instead of killing the test process.
  if (c.fault == Fault::Summary) {
    // A summary that cannot be written: standard output is a pipe nobody reads.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    // Standard output is saved and put back before any assertion, so a failing assertion does not
    // leave the test runner writing into the dead pipe.
    const int saved = ::dup(STDOUT_FILENO);
    const auto old_handler = ::signal(SIGPIPE, SIG_IGN);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    Result<void> r = run_menu_entry();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::signal(SIGPIPE, old_handler);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), c.error);
  } else {
    Result<void> r = run_captured(out);
    ASSERT_FALSE(r);
    std::string error = c.error;
    // 10 is the length of "<launcher>".
    if (auto at = error.find("<launcher>"); at != std::string::npos)
      error.replace(at, 10, launcher());
    EXPECT_EQ(r.error().render(), error);
    EXPECT_EQ(out, "");
  }
  EXPECT_EQ(reloads_, c.reloads);
  // The rollback's restart runs in a process group of its own, out of a second Ctrl-C's reach.
  for (size_t i = 0; i < reload_groups_.size(); ++i)
    EXPECT_EQ(reload_groups_[i], i == 0 ? systemd::Group::Caller : systemd::Group::Own) << i;
  // Asked once, before the transaction, even when the rollback restarts the service again.
  EXPECT_EQ(activity_checks_, 1);
  if (c.files_before) {
    EXPECT_EQ(read_file(paths_.config_file), old_config);
    EXPECT_EQ(read_file(launcher()), old_launcher);
  } else {
    EXPECT_FALSE(exists(paths_.config_file));
    EXPECT_FALSE(exists(launcher()));
  }
  // No temporary configuration file is left behind.
  EXPECT_FALSE(exists(paths_.config_file + ".tmp"));
  // The rollback restores the two files but leaves the installed model in place.
  EXPECT_EQ(read_file(model_dir() + "/model.bin"), kModelBytes);
  EXPECT_FALSE(exists(paths_.cache_dir + "/setup-probe-" + std::to_string(::getpid()) + ".wav"));
}

const std::string kStopped = "kestrune.service stopped while applying setup changes";

// Reloads: faults before the restart give none; a failed restart while active gives a second true
// from the rollback's restart, while inactive only the one false. The summary is printed after the
// restart, so its failure also restarts again when the daemon was active.
INSTANTIATE_TEST_SUITE_P(
    Steps, FullSetupFailure,
    ::testing::Values(
        FailureCase{"ProofWhileActive",
                    Fault::Proof,
                    true,
                    true,
                    "initialize selected setup provider: no provider",
                    {}},
        FailureCase{"ProofWithoutFiles",
                    Fault::Proof,
                    false,
                    false,
                    "initialize selected setup provider: no provider",
                    {}},
        FailureCase{
            "LauncherWhileActive", Fault::Launcher, true, true, "cannot write the launcher", {}},
        FailureCase{"WrongLauncherPath",
                    Fault::WrongLauncher,
                    false,
                    false,
                    "setup launcher installer returned /elsewhere/kestrune.desktop; expected "
                    "<launcher>",
                    {}},
        FailureCase{"ChecksWhileActive", Fault::Checks, true, true, "setup checks failed", {}},
        FailureCase{"ChecksWithoutFiles", Fault::Checks, true, false, "setup checks failed", {}},
        FailureCase{"RestartWhileActive", Fault::Reload, true, true, kStopped, {true, true}},
        FailureCase{"RestartWhileInactive", Fault::Reload, false, true, kStopped, {false}},
        FailureCase{"SummaryWhileActive",
                    Fault::Summary,
                    true,
                    true,
                    "Broken pipe (os error 32)",
                    {true, true}},
        FailureCase{"SummaryWhileInactive",
                    Fault::Summary,
                    false,
                    false,
                    "Broken pipe (os error 32)",
                    {false}}),
    [](const auto& info) { return info.param.name; });

// Where a step raises SIGINT or SIGTERM in the middle of the transaction.
enum class Raise { ServiceCheck, Npu, Proof, Launcher, Checks, Restart };

// second is a signal raised by the rollback's own restart; zero means none.
struct InterruptCase {
  std::string name;
  friend void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }
  Raise at;
  int signal;
  bool active;
  bool files_before;
  std::string reloads;  // what the service was asked, one line per call
  int second = 0;       // raised by the rollback's restart, which must not stop the rollback
};

class FullSetupInterrupt : public FullSetup, public ::testing::WithParamInterface<InterruptCase> {
 protected:
  // Looks through the whole home for probe files and temporary files left behind; the error_code
  // form ends the walk quietly on an error.
  std::vector<std::string> probe_files() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(home_.root(), ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with("setup-probe-") || name.ends_with(".tmp")) found.push_back(name);
    }
    return found;
  }
};

// The transaction runs in a child, which must end by the signal; the files it leaves are then
// looked at here.
TEST_P(FullSetupInterrupt, PutsBothFilesBackAndEndsByTheSignal) {
  const InterruptCase& c = GetParam();
  const std::string old_config = "[model]\nvoice = \"F1\"\n";
  const std::string old_launcher = "[Desktop Entry]\nName=old\n";
  if (c.files_before) {
    write_file(paths_.config_file, old_config);
    write_file(launcher(), old_launcher);
  }
  const bool npu = c.at == Raise::Npu;
  if (npu) {
    config_.backend.kind = "supertonic";
    config_.backend.runtime = backend::Runtime::Openvino;
    config_.backend.device = "npu";
    config_.backend.library.reset();
  }
  // The reload hook runs in the death-test child, whose memory the parent never sees, so calls are
  // logged to a file instead of a vector.
  const std::string reload_log = home_.root() + "/reloads";
  auto raise_at = [&c](Raise step) {
    if (c.at == step) ::raise(c.signal);
  };
  hooks_.service_active = [&] {
    raise_at(Raise::ServiceCheck);
    return c.active;
  };
  hooks_.reload_if_was_active = [&](bool was_active, systemd::Group) -> Result<bool> {
    // The log exists only after the first call, so its presence tells the rollback's restart from
    // the transaction's.
    const bool again = exists(reload_log);
    std::string log = again ? read_file(reload_log) : "";
    write_file(reload_log, log + (was_active ? "true\n" : "false\n"));
    if (!again) raise_at(Raise::Restart);
    // The line written after the second signal shows that the child went on past that raise, so
    // the signal was held until the rollback ended.
    if (again && c.second != 0) {
      ::raise(c.second);
      write_file(reload_log, read_file(reload_log) + "after the second signal\n");
    }
    return was_active;
  };
  // The original hooks are wrapped, so the signal comes after the launcher is written and the
  // rollback has a new file to replace.
  const auto launcher_hook = hooks_.install_launcher;
  hooks_.install_launcher = [&](const paths::AppPaths& p) {
    Result<std::string> written = launcher_hook(p);
    raise_at(Raise::Launcher);
    return written;
  };
  const auto checks_hook = hooks_.checks;
  hooks_.checks = [&](const std::string& config_path, const paths::AppPaths& p, bool json) {
    raise_at(Raise::Checks);
    return checks_hook(config_path, p, json);
  };
  const auto engine_hook = hooks_.load_engine;
  hooks_.load_engine = [&](const config::Config& config, const paths::AppPaths& p) {
    raise_at(Raise::Proof);
    return engine_hook(config, p);
  };
  hooks_.prepare_npu =
      [&](const config::Config&,
          const paths::AppPaths&) -> Result<std::optional<supertonic::NpuCacheState>> {
    raise_at(Raise::Npu);
    supertonic::NpuCacheState state;
    state.required = state.ready = true;
    return std::optional<supertonic::NpuCacheState>(state);
  };

  // If the run returned, _Exit(0) would end the child normally and KilledBySignal would fail;
  // _Exit skips exit handlers, so nothing else runs in the child.
  EXPECT_EXIT(
      {
        (void)run_menu_entry(npu ? 0 : 3, npu ? "tiny-npu" : "tiny");
        std::_Exit(0);
      },
      ::testing::KilledBySignal(c.signal), "");

  if (c.files_before) {
    EXPECT_EQ(read_file(paths_.config_file), old_config);
    EXPECT_EQ(read_file(launcher()), old_launcher);
  } else {
    EXPECT_FALSE(exists(paths_.config_file));
    EXPECT_FALSE(exists(launcher()));
  }
  EXPECT_EQ(probe_files(), std::vector<std::string>{});
  EXPECT_EQ(exists(reload_log) ? read_file(reload_log) : "", c.reloads);
  // The model is installed by the step that comes after the activity check, and stays.
  const std::string model = paths_.data_dir + "/models/" + (npu ? "tiny-npu" : "tiny");
  // The service check comes before the install, so only an interrupt there leaves no model.
  EXPECT_EQ(exists(model + "/model.bin"), c.at != Raise::ServiceCheck);
}

// reloads is the expected log: empty when interrupted before the restart, a second true when the
// rollback restarts an active daemon.
INSTANTIATE_TEST_SUITE_P(
    Steps, FullSetupInterrupt,
    ::testing::Values(
        InterruptCase{"ActivityCheck", Raise::ServiceCheck, SIGINT, true, true, ""},
        InterruptCase{"NpuPreparation", Raise::Npu, SIGTERM, false, true, ""},
        InterruptCase{"ProofWithoutFiles", Raise::Proof, SIGINT, false, false, ""},
        InterruptCase{"Launcher", Raise::Launcher, SIGTERM, true, true, ""},
        InterruptCase{"LauncherWithoutFiles", Raise::Launcher, SIGINT, false, false, ""},
        InterruptCase{"Checks", Raise::Checks, SIGINT, true, true, ""},
        InterruptCase{"RestartWhileActive", Raise::Restart, SIGINT, true, true, "true\ntrue\n"},
        InterruptCase{"RestartWhileInactive", Raise::Restart, SIGTERM, false, false, "false\n"},
        InterruptCase{"SecondSignalDuringTheRollbackIsHeld", Raise::Restart, SIGTERM, true, true,
                      "true\ntrue\nafter the second signal\n", SIGINT}),
    [](const auto& info) { return info.param.name; });

// Interrupted at its second rename (the launcher's), the transaction puts back what stood at
// both paths: a configuration that is a link (a dotfile manager's) as the same link with its
// target untouched, a launcher with its own mode.
TEST_F(FullSetup, AnInterruptPutsBackALinkAndAMode) {
  const std::string dotfile = home_.root() + "/dotfiles/config.toml";
  // The link's target has mode 0600 and its own content, which must survive unchanged.
  write_file(dotfile, "[model]\nvoice = \"F1\"\n", 0600);
  fs::create_directories(fs::path(paths_.config_file).parent_path());
  fs::create_symlink(dotfile, paths_.config_file);
  write_file(launcher(), "[Desktop Entry]\nName=old\n", 0600);
  // chmod sets the mode explicitly as well, so the expected 0600 is the launcher's own mode.
  ASSERT_EQ(::chmod(launcher().c_str(), 0600), 0);
  const auto launcher_hook = hooks_.install_launcher;
  hooks_.install_launcher = [&](const paths::AppPaths& p) {
    Result<std::string> written = launcher_hook(p);
    ::raise(SIGINT);
    return written;
  };
  EXPECT_EXIT(
      {
        (void)run_menu_entry();
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
  // symlink_status looks at the link itself rather than following it.
  ASSERT_TRUE(fs::is_symlink(fs::symlink_status(paths_.config_file)));
  EXPECT_EQ(fs::read_symlink(paths_.config_file), dotfile);
  EXPECT_EQ(read_file(dotfile), "[model]\nvoice = \"F1\"\n");
  struct stat st {};
  ASSERT_EQ(::stat(launcher().c_str(), &st), 0);
  // Only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(launcher()), "[Desktop Entry]\nName=old\n");
}

TEST_F(FullSetup, SavesTheProvedConfigurationWithTheChosenVoiceBeforeTheChecks) {
  active_ = true;
  std::string out;
  Result<void> r = run_captured(out);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(out, "model: " + model_dir() + "\nconfig: " + paths_.config_file +
                     "\nlauncher: " + launcher() +
                     "\nservice: active daemon restarted; unit "
                     "unchanged\n");
  // One reload call only, with the daemon active before.
  EXPECT_EQ(reloads_, std::vector<bool>{true});
  auto saved = config::Config::load(paths_.config_file);
  ASSERT_TRUE(saved) << saved.error().render();
  EXPECT_EQ(saved->model.name, "tiny");
  ASSERT_TRUE(saved->model.voice.is_id());
  EXPECT_EQ(saved->model.voice.id_value(), 3);
  // The library given in the configuration is kept in what is saved.
  EXPECT_EQ(saved->backend.library, config_.backend.library);
  // The checks read the file as it was saved, so the save happens before them.
  EXPECT_EQ(checked_, read_file(paths_.config_file));
}

TEST_F(FullSetup, IncompleteRollbackNamesEveryFileItCouldNotPutBack) {
  fault_ = Fault::Checks;
  write_file(paths_.config_file, "[model]\n");
  // The configuration's temporary file and the launcher's own name become directories, so
  // neither can be written back nor removed.
  before_checks_ = [this] {
    // The temporary name becomes a directory, so writing the prior configuration back through it
    // fails.
    write_file(paths_.config_file + ".tmp/keep", "");
    fs::remove(launcher());
    write_file(launcher() + "/keep", "");
  };
  Result<void> r = run_menu_entry();
  ASSERT_FALSE(r);
  // Each restore that failed is named, separated by "; ", and the original error follows after ":
  // ".
  EXPECT_EQ(r.error().render(), "setup rollback was incomplete: restore prior config " +
                                    paths_.config_file + ": write " + paths_.config_file +
                                    ".tmp: Is a directory (os error 21); restore "
                                    "prior launcher " +
                                    launcher() + ": remove " + launcher() +
                                    ": Is a directory (os error 21): setup checks failed");
}

// A save that never reached its rename changed nothing: nothing is put back (which could only
// fail the same way and hide the save's error), and the error names the temporary file.
TEST_F(FullSetup, ASaveThatNeverReachedItsRenameRestoresNothing) {
  write_file(paths_.config_file, "[model]\n", 0600);
  // The temporary name is a directory before the run, so the save fails before its rename.
  write_file(paths_.config_file + ".tmp/keep", "");
  Result<void> r = run_menu_entry();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(),
            "write temporary config " + paths_.config_file + ".tmp: Is a directory (os error 21)");
  EXPECT_EQ(read_file(paths_.config_file), "[model]\n");
  // The configuration is renamed before the launcher, so the launcher is never reached.
  EXPECT_FALSE(exists(launcher()));
}

// The launcher's path holds the user's file: a FIFO there is refused before anything changes,
// not waited for.
TEST_F(FullSetup, AFifoAtTheLauncherPathIsRefused) {
  // Should the FIFO be read after all, the proof fails before anything writes to it.
  fault_ = Fault::Proof;
  fs::create_directories(fs::path(launcher()).parent_path());
  ASSERT_EQ(::mkfifo(launcher().c_str(), 0600), 0);
  testing::FifoRescue rescue(launcher(), std::chrono::seconds(10));
  Result<void> r = run_menu_entry();
  EXPECT_FALSE(rescue.stop()) << "the snapshot waited for a writer";
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "read desktop launcher " + launcher() + ": not a regular file");
  // Refused before the proof runs.
  EXPECT_EQ(steps_, std::vector<std::string>{});
  EXPECT_FALSE(exists(paths_.config_file));
}

// Both the restart and the rollback's restart fail, and the rollback error holds both messages.
TEST_F(FullSetup, IncompleteRollbackNamesTheRestartThatFailedAgain) {
  fault_ = Fault::Reload;
  second_reload_fails_ = true;
  active_ = true;
  write_file(paths_.config_file, "[model]\n");
  Result<void> r = run_menu_entry();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(),
            "setup rollback was incomplete: restart the previously active daemon after restoring "
            "its config: " +
                kStopped + ": " + kStopped);
  // The configuration is still put back even though the restart failed again.
  EXPECT_EQ(read_file(paths_.config_file), "[model]\n");
}

// A FIFO given as the configuration cannot be put back: the rollback records it after the
// restart's own error, and the service is not restarted on the file the save left there.
TEST_F(FullSetup, AFifoConfigurationThatCannotBePutBackIsNotRestartedOn) {
  fault_ = Fault::Reload;
  active_ = true;
  fs::create_directories(fs::path(paths_.config_file).parent_path());
  ASSERT_EQ(::mkfifo(paths_.config_file.c_str(), 0600), 0);
  Result<void> r = run_menu_entry();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "setup rollback was incomplete: restore prior config " +
                                    paths_.config_file + ": a FIFO is not put back: " + kStopped);
  // Only the transaction's restart; the rollback does not restart the service.
  EXPECT_EQ(reloads_, std::vector<bool>{true});
  EXPECT_FALSE(exists(launcher()));
}

struct Refusal {
  std::string name;
  friend void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }
  std::string model;
  std::int32_t voice;
  std::string config_file;  // empty: the home's
  std::string error;
};

class FullSetupRefusal : public FullSetup, public ::testing::WithParamInterface<Refusal> {};

TEST_P(FullSetupRefusal, ChangesNothing) {
  const Refusal& c = GetParam();
  // An empty config_file means the home's path; otherwise the name is taken under the home's root.
  const std::string config_file =
      c.config_file.empty() ? paths_.config_file : home_.root() + "/" + c.config_file;
  write_file(launcher(), "old launcher\n");
  Result<void> r = setup_all_with_config_and_preparer(config_, config_file, paths_, c.model,
                                                      c.voice, std::nullopt, hooks_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), c.error);
  // The activity is never asked, so each refusal comes before the transaction begins.
  EXPECT_EQ(activity_checks_, 0);
  // No model directory is created.
  EXPECT_FALSE(exists(paths_.data_dir + "/models"));
  EXPECT_FALSE(exists(config_file));
  EXPECT_EQ(read_file(launcher()), "old launcher\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FullSetupRefusal,
    ::testing::Values(
        Refusal{"VoiceTheModelLacks", "tiny", 7, "", "voice 7 is unavailable for model tiny"},
        Refusal{"NegativeVoice", "tiny", -1, "", "voice -1 is unavailable for model tiny"},
        Refusal{"UnknownModel", "nope", 0, "",
                "unknown model nope; run `kestrune setup model --list`"},
        Refusal{"ConfigPathNotUtf8", "tiny", 0, "conf\xff.toml",
                "path contains invalid UTF-8 characters"}),
    [](const auto& info) { return info.param.name; });

TEST_F(FullSetup, DataDirectoryThatIsNotUtf8IsRefusedBeforeTheSnapshots) {
  // A data directory name with a byte that is not valid UTF-8.
  paths_.data_dir = home_.root() + "/data\xfe";
  Result<void> r = run_menu_entry();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(activity_checks_, 0);
  // The directory was never created.
  EXPECT_FALSE(exists(paths_.data_dir));
}

struct Summary {
  std::string name;
  friend void PrintTo(const Summary& c, std::ostream* os) { *os << c.name; }
  bool unit_file;
  bool restarted;
  std::string service;  // "<unit>" stands for the unit path
};

class SetupComplete : public FullSetup, public ::testing::WithParamInterface<Summary> {};

TEST_P(SetupComplete, TextNamesTheServiceState) {
  const Summary& c = GetParam();
  // The unit's path is derived from the paths, whether or not a file exists there.
  const std::string unit = systemd::service_path(paths_);
  if (c.unit_file) write_file(unit, "[Unit]\n");
  std::string service = c.service;
  // 6 is the length of "<unit>".
  if (auto at = service.find("<unit>"); at != std::string::npos) service.replace(at, 6, unit);
  ::testing::internal::CaptureStdout();
  // As the event test's output shows, the three flags are whether the daemon was active before,
  // whether it was restarted, and whether to print JSON.
  Result<void> r = print_setup_complete(model_dir(), paths_.config_file, paths_, launcher(),
                                        c.restarted, c.restarted, false);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(out, "model: " + model_dir() + "\nconfig: " + paths_.config_file +
                     "\nlauncher: " + launcher() + "\nservice: " + service + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    States, SetupComplete,
    ::testing::Values(Summary{"Restarted", true, true, "active daemon restarted; unit unchanged"},
                      Summary{"Installed", true, false, "unchanged (installed at <unit>)"},
                      Summary{"NotInstalled", false, false,
                              "unchanged (optional; run `kestrune setup systemd` to install)"}),
    [](const auto& info) { return info.param.name; });

TEST_F(FullSetup, EventCountsOnlyARegularFileAsAnInstalledUnit) {
  const std::string unit = systemd::service_path(paths_);
  // A directory at the unit's path.
  fs::create_directories(unit);
  ::testing::internal::CaptureStdout();
  Result<void> r =
      print_setup_complete(model_dir(), paths_.config_file, paths_, launcher(), true, false, true);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().render();
  // The event's keys come out in sorted order, and "installed" is false because the path holds a
  // directory.
  EXPECT_EQ(out, "{\"config\":\"" + paths_.config_file +
                     "\",\"event\":\"setup-complete\",\"launcher\":\"" + launcher() +
                     "\",\"model\":\"" + model_dir() +
                     "\",\"service\":{\"active_before\":true,\"install_command\":\"kestrune "
                     "setup systemd\",\"installed\":false,\"optional\":true,\"path\":\"" +
                     unit + "\",\"restarted\":false,\"unit_modified\":false}}\n");
}

}  // namespace
}  // namespace kestrune::setup
