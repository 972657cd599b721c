// The `__npu-precompile` role of the built program over the OpenVINO stand-in, and whole
// preparations whose runs are that role.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <set>

#include "../openvino/openvino_home.hpp"
#include "backends/supertonic/npu/cache.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "runtime_inventory/npu_preparation.hpp"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;
namespace st = kestrune::supertonic;
namespace ri = kestrune::runtime_inventory;

// Fixture for the hidden `__npu-precompile` role. Each test starts from a fresh NPU home, and a
// test that needs other graph files calls make_home again to replace it.
class NpuPrecompile : public ::testing::Test {
 protected:
  void SetUp() override { make_home(openvino_graphs()); }
  // Replaces home_, config_ and paths_ together, so a test that calls it again works only on the
  // new home. The old OpenvinoHome is destroyed when home_ is reassigned.
  void make_home(OpenvinoGraphs graphs, const std::string& device = "npu") {
    // 0.2 s at 8000 Hz and 8 samples per frame: 200 frames, within the largest bucket.
    graphs.duration_predictor += "duration 0.2\n";
    home_ = std::make_unique<OpenvinoHome>(device, "", graphs);
    // The fingerprint reads discovery's view of the process, so this process and the children
    // it starts see the same files as the program under test.
    home_->export_openvino_location();
    // config_ is a copy read from the home's file. Tests that edit config_ afterwards change only
    // the request they send, not the file the child could read.
    config_ = config::Config::load(home_->config_file()).value();
    paths_ = home_->app_paths();
  }
  // Clears both exported variables so later tests in the process do not inherit them. It then
  // requires that no entry left in the cache layout directory is dot-named, so no hidden leftovers
  // survive a run.
  void TearDown() override {
    OpenvinoHome::unexport_openvino_location();
    ::unsetenv("OPENVINO_FAKE_DIRECTIVES");
    EXPECT_TRUE(wait_no_process_mentioning(home_->root()));
    const fs::path layout = fs::path(home_->cache_dir()) / st::kNpuCacheLayout;
    if (fs::exists(layout)) {
      for (const auto& e : fs::directory_iterator(layout)) {
        EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
      }
    }
  }

  // Serializes the request built from config_, paths_, the target directory and the flag as the
  // role's single argument. The tests pass true for a run that must load every model from the
  // cache rather than compile it.
  RunResult precompile(const fs::path& dir, bool hits) {
    ri::NpuPreparationRequest request{config_, paths_, dir, hits};
    return run_kestrune(*home_, {"__npu-precompile", request.to_json().value()});
  }
  // create_directories does not fail on an existing directory. A name used twice therefore returns
  // the same directory with whatever is already in it.
  std::string empty_dir(const std::string& name) const {
    const std::string dir = home_->root() + "/" + name;
    fs::create_directories(dir);
    return dir;
  }
  // The exact standard output expected of a successful run: the preparation's JSON between the
  // begin and end markers, with nothing around it.
  std::string frame_of(const st::NpuNativePreparation& p) const {
    return std::string(ri::kNpuFrameBegin) + p.to_json().value() + std::string(ri::kNpuFrameEnd);
  }

  std::unique_ptr<OpenvinoHome> home_;
  config::Config config_;
  paths::AppPaths paths_;
};

// Ten blobs: the duration predictor and text encoder once, plus the vector estimator and vocoder
// for each of the four latent buckets.
TEST_F(NpuPrecompile, CompilesThenLoadsFromTheCache) {
  const std::string dir = empty_dir("cache");
  RunResult r = precompile(dir, false);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<fs::path> blobs = st::cache_blobs(dir).value();
  ASSERT_EQ(blobs.size(), 10u);
  // The frame is the only thing on standard output, compact and in key order.
  EXPECT_EQ(r.out, frame_of({10, blobs, false}));
  // Pins the compact form: no spaces after the colons, and compiled_models ahead of cache_blobs.
  EXPECT_NE(r.out.find(R"({"compiled_models":10,"cache_blobs":[")"), std::string::npos);

  // The second run uses the same directory with hits required. The blob list must be identical and
  // only the final flag becomes true.
  r = precompile(dir, true);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, frame_of({10, blobs, true}));
}

// With nothing to load, the run fails on the first model it checks, the duration predictor. No
// frame is written to standard output.
TEST_F(NpuPrecompile, CacheHitsRequiredIntoAnEmptyDirectory) {
  const RunResult r = precompile(empty_dir("cache"), true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "kestrune: OpenVINO did not load the prepared duration_predictor model from cache\n");
}

TEST_F(NpuPrecompile, GpuIsRefusedBeforeTheLibraryIsTouched) {
  config_.backend.device = "gpu";
  const RunResult r = precompile(empty_dir("cache"), false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kestrune: refusing NPU cache preparation for a non-NPU configuration\n");
  EXPECT_TRUE(openvino_log(home_->log_path()).empty());
}

TEST_F(NpuPrecompile, VectorEstimatorWithTheWrongShape) {
  OpenvinoGraphs graphs = openvino_graphs();
  graphs.vector_estimator += "extra_frames 1\n";
  make_home(graphs);
  const RunResult r = precompile(empty_dir("cache"), false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "kestrune: vector estimator returned shape [1, 6, 33] while preparing [1, 6, 32]\n");
}

TEST_F(NpuPrecompile, NothingPersisted) {
  home_->env["OPENVINO_FAKE_DIRECTIVES"] = "no_blob";
  const RunResult r = precompile(empty_dir("cache"), false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kestrune: OpenVINO did not persist any compiled NPU cache blobs\n");
}

TEST_F(NpuPrecompile, RequestThatDoesNotRead) {
  ri::NpuPreparationRequest request{config_, paths_, empty_dir("cache"), false};
  // Valid JSON followed by " x" must be rejected as a whole. The empty log shows this happens
  // before the library is loaded.
  const RunResult r = run_kestrune(*home_, {"__npu-precompile", request.to_json().value() + " x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("kestrune: trailing characters at line 1 column ")) << r.err;
  EXPECT_TRUE(openvino_log(home_->log_path()).empty());
}

// ---- Whole preparations -------------------------------------------------------------------------

class NpuPreparation : public NpuPrecompile {
 protected:
  // Runs a whole preparation through the library call, starting the built program as each child.
  // runs_ counts how many children were started.
  Result<std::optional<st::NpuCacheState>> prepare() {
    ri::NpuChildHooks hooks;
    hooks.program = kestrune_binary();
    return ri::prepare_npu_cache_with(config_, paths_,
                                      [&](const ri::NpuPreparationRequest& request) {
                                        ++runs_;
                                        return ri::run_npu_preparation_child(request, hooks);
                                      });
  }
  // Every name in the cache layout directory. The tests use it to prove only the configuration's
  // target remains after a preparation, with no other entries beside it.
  std::set<std::string> listing() const {
    std::set<std::string> out;
    const fs::path layout = fs::path(home_->cache_dir()) / st::kNpuCacheLayout;
    for (const auto& e : fs::directory_iterator(layout)) out.insert(e.path().filename().string());
    return out;
  }
  int runs_ = 0;
};

TEST_F(NpuPreparation, AbsentCacheBecomesReadyAndSpeaks) {
  const auto start = std::chrono::steady_clock::now();
  auto r = prepare();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().render();
  ASSERT_TRUE(r->has_value());
  EXPECT_TRUE((*r)->ready);
  EXPECT_EQ((*r)->detail, "10 prepared OpenVINO cache blobs");
  // An absent cache takes two children: one compile pass and one verification pass.
  EXPECT_EQ(runs_, 2);
  const std::string target = st::npu_cache_directory(config_, paths_).value().filename();
  EXPECT_EQ(listing(), std::set<std::string>{target});
  std::cout << "one preparation (one compile pass and one verification): "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";

  // With the cache already prepared, a single child is enough to report it ready.
  runs_ = 0;
  r = prepare();
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_TRUE((*r)->ready);
  EXPECT_EQ(runs_, 1);

  // `say` in a separate process must then work from the prepared cache.
  const RunResult say =
      run_kestrune(*home_, {"say", "--no-play", "--out", home_->root() + "/x.wav", "Hello there."});
  EXPECT_EQ(say.status, 0) << say.err;
}

TEST_F(NpuPreparation, FailedVerificationPutsThePreviousCacheBack) {
  // Prepares first, so the target below is a ready cache that the test then damages.
  ASSERT_TRUE(prepare().value().value().ready);
  const fs::path target = st::npu_cache_directory(config_, paths_).value();
  const auto blobs = st::cache_blobs(target).value();
  fs::remove(target / blobs[4]);
  write_file((target / "previous.mark").string(), "old");
  ::setenv("OPENVINO_FAKE_DIRECTIVES", "loaded_from_cache NO", 1);
  auto r = prepare();
  ::unsetenv("OPENVINO_FAKE_DIRECTIVES");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(),
            "verify OpenVINO loads every prepared NPU model from cache: NPU cache preparation "
            "terminated: exit status: 1: ; native stderr: kestrune: OpenVINO did not load the "
            "prepared duration_predictor model from cache");
  // After the failed verification, the damaged previous cache is back as the only entry. The
  // marker is present and blob 4 is still missing.
  EXPECT_EQ(listing(), std::set<std::string>{target.filename().string()});
  EXPECT_TRUE(fs::exists(target / "previous.mark"));
  EXPECT_FALSE(fs::exists(target / blobs[4]));
}

}  // namespace
}  // namespace kestrune::testing
