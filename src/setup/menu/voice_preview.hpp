#pragma once
// The spoken sample of the voice menu: a synthesis child (this program's `__voice-preview`) writes
// the sample, a playback child (`__voice-playback`) plays it, both in process groups of their own
// so that a stop ends everything they started.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/child.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "setup/menu/wizard.hpp"

namespace kestrune::voice_preview {

// The request of the synthesis child.
struct Job {
  config::Config config;
  paths::AppPaths paths;
  std::string output;

  // Compact JSON: config, paths, output.
  Result<std::string> to_json() const;
  // Keys in any order, unknown keys skipped; "missing field `k`", "duplicate field `k`".
  static Result<Job> from_json_text(std::string_view text);
};

// The `__voice-preview` child: synthesises the sample sentence into the job's output.
Result<void> worker(std::string_view job_text);

// The text every sample speaks.
inline constexpr std::string_view kSampleText =
    "Hello! This is my voice. I can read your messages and notifications.";

using Clock = std::chrono::steady_clock;

struct Hooks {
  // One limit covers synthesis and playback together.
  std::chrono::milliseconds limit = std::chrono::seconds(120);
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::string executable = "/proc/self/exe";
};

class VoicePreview : public setup::wizard::Preview {
 public:
  VoicePreview(config::Config config, paths::AppPaths paths, std::vector<std::int32_t> voices,
               bool model_installed, Hooks hooks = {});
  ~VoicePreview() override { stop(); }
  VoicePreview(const VoicePreview&) = delete;
  VoicePreview& operator=(const VoicePreview&) = delete;

  Result<std::optional<std::string>> poll() override;
  void stop() override;
  Result<std::string> toggle(size_t index) override;

  // The directory of the current sample, for tests.
  const std::optional<std::string>& sample_dir() const { return sample_dir_; }
  pid_t child_pid() const { return child_ ? child_->pid() : -1; }

 private:
  Result<std::string> start(size_t index);
  Result<std::string> start_playback();

  config::Config config_;
  paths::AppPaths paths_;
  std::vector<std::int32_t> voices_;
  bool model_installed_;
  Hooks hooks_;
  std::optional<std::string> sample_dir_;
  Clock::time_point started_{};
  std::optional<process::Child> child_;
  bool playing_ = false;
};

}  // namespace kestrune::voice_preview
