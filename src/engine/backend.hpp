#pragma once
// The interface every speech backend implements; the engine holds exactly one and drives it only
// through these four operations.
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kestrune::engine {

class TtsBackend {
 public:
  virtual ~TtsBackend() = default;

  // The name reported to users and in status reports; constant for the backend's life.
  virtual std::string_view kind() const = 0;
  // Samples per second of what `generate` returns; constant.
  virtual std::int32_t sample_rate() const = 0;
  // Valid voice indices are 0 to this number minus 1; constant.
  virtual std::int32_t num_voices() const = 0;
  // Mono 32-bit float samples for the text exactly as given. The engine has already checked the
  // text, the speed and the voice; a backend that needs exclusive access to native state or a
  // child process serialises calls with a mutex of its own.
  virtual Result<std::vector<float>> generate(std::string_view text, std::int32_t voice,
                                              float speed) const = 0;
  // The same into `out`, which holds exactly this call's samples on success (and nothing
  // meaningful on failure). A caller that synthesises again and again passes the same buffer,
  // and a backend that can fill it in place reuses its capacity instead of faulting in fresh
  // pages for every request.
  virtual Result<void> generate_into(std::string_view text, std::int32_t voice, float speed,
                                     std::vector<float>& out) const {
    out = TRY(generate(text, voice, speed));
    return {};
  }
};

}  // namespace kestrune::engine
