#pragma once
// 16-bit PCM mono WAV files: the writer the engine uses for every synthesis, and a reader for
// checking and playing them back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace kestrune::wav {

inline constexpr std::size_t header_bytes = 44;

// Clamp to [-1, 1], scale by 32767 and truncate toward zero, so -32768 never occurs.
std::int16_t to_pcm16(float sample);

// Whether `samples` mono 16-bit samples still fit the 32-bit RIFF size field.
bool fits(std::uint64_t samples);

// Writes one mono 16-bit file: the header first with zero size fields, the samples through an
// 8192-byte buffer, and the real sizes once the last sample is out.
class Writer {
 public:
  // Creates or truncates `path` (mode 0666 before the umask). The error is the OS error alone;
  // the caller names the file.
  static Result<Writer> create(const std::string& path, std::uint32_t sample_rate);

  Result<void> write(std::span<const float> samples);
  // Sets the two size fields and flushes. A file whose data would overflow the RIFF size fails
  // here instead of being left with a wrapped size.
  Result<void> finish();

  std::uint64_t samples_written() const { return samples_; }

 private:
  Writer() = default;
  Result<void> flush();

  Fd fd_;
  std::vector<char> buffer_;
  std::uint64_t samples_ = 0;
};

// Writes `samples` to `path` in one go (create, write, finish).
Result<void> write_file(const std::string& path, std::uint32_t sample_rate,
                        std::span<const float> samples);

// A decoded PCM file. Only 16-bit PCM is read; `samples` are interleaved when channels > 1.
struct Audio {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t bits_per_sample = 0;
  std::vector<std::int16_t> samples;
};

// The largest file read_file takes in: over 90 minutes of 24 kHz mono speech.
inline constexpr std::uint64_t kMaxReadBytes = 256ull * 1024 * 1024;

// Reads a RIFF WAVE file with a PCM "fmt " chunk and a "data" chunk; chunks it does not know are
// skipped. A link is followed; what is not an ordinary file fails with "open WAV <path>: not a
// regular file", and one over kMaxReadBytes with "open WAV <path>: larger than 268435456 bytes".
Result<Audio> read_file(const std::string& path);
Result<Audio> parse(std::string_view bytes);

// What the chunks before the samples of a PCM file say, of any sample width.
struct Header {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint32_t data_bytes = 0;  // as the data chunk declares it
  // Seconds of audio: whole sample frames over the rate; nothing when the rate is 0 or the sample
  // width is not whole bytes.
  std::optional<double> seconds() const;
};
// Reads only the header of the file at `path` (speech files can be long), in order, without
// seeking back. The errors are those of parse(); the system error alone when the file cannot be
// read, and "not a regular file" for a FIFO, a device or a directory (a link is followed).
Result<Header> read_header_of(const std::string& path);

// The bytes of a mono 16-bit file holding `samples` as they are.
std::string encode(std::span<const std::int16_t> samples, std::uint32_t sample_rate);

}  // namespace kestrune::wav
