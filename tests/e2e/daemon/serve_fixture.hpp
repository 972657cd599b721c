#pragma once
// The fixture of the daemon's end-to-end tests: a private home set up for the audio.cpp stand-in,
// and after every test the proof that nothing was left behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "support/serve_support.hpp"

namespace kestrune::testing {

class ServeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    daemon_.reset();
    EXPECT_TRUE(wait_no_process_mentioning(home_->root())) << "a process of the test is left";
    EXPECT_TRUE(staged_files(home_->root()).empty()) << "a staged file is left";
    EXPECT_TRUE(zombie_children(::getpid()).empty());
  }

  // Replaces the home (before a daemon is started).
  void use_home(const std::string& directives, const std::string& extra_toml = "") {
    home_ = std::make_unique<ServeHome>(directives, extra_toml);
  }
  Daemon& start_daemon(bool wait_ready = true) {
    daemon_ = std::make_unique<Daemon>(*home_, wait_ready);
    return *daemon_;
  }
  RunResult kestrune(const std::vector<std::string>& args, const RunOptions& options = {}) {
    return run_kestrune(*home_, args, options);
  }
  std::string socket() const { return home_->socket_path(); }
  static nlohmann::json parse(const std::optional<std::string>& line) {
    if (!line) return nullptr;
    return nlohmann::json::parse(*line, nullptr, false);
  }

  std::unique_ptr<ServeHome> home_ = std::make_unique<ServeHome>();
  std::unique_ptr<Daemon> daemon_;
};

}  // namespace kestrune::testing
