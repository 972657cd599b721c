/*
 * Reads just enough of a RIFF WAV header to compute a file's duration, and writes a complete
 * 16-bit mono PCM file. The reader walks the chunks in order: it needs "fmt " before "data", skips
 * every other chunk, and returns nothing on any read, seek or format failure.
 */
#include "request_service/wav_header.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "base/fd.hpp"

namespace kestrune::request_service {

namespace {

std::uint32_t le32(const unsigned char* p) {
  // The top byte is widened to 32 bits before the shift. Shifting the promoted int left by 24
  // would overflow for bytes of 128 and up.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
}
std::uint16_t le16(const unsigned char* p) { return std::uint16_t(p[0] | (p[1] << 8)); }

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}
void put16(std::string& out, std::uint16_t v) {
  out.push_back(char(v & 0xFF));
  out.push_back(char(v >> 8));
}

// Reads exactly `n` bytes; false on a short read or an error.
bool read_exact(int fd, unsigned char* buf, size_t n) {
  // A read of 0 bytes (end of file) fails the whole read. A read interrupted by a signal is simply
  // retried.
  while (n > 0) {
    ssize_t got = ::read(fd, buf, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

std::optional<double> wav_duration_seconds(const std::string& path) {
  auto opened = Fd::open(path, O_RDONLY);
  if (!opened) return std::nullopt;
  const int fd = opened->get();
  unsigned char riff[12];
  // The RIFF size field at bytes 4 to 7 is never checked.
  if (!read_exact(fd, riff, sizeof riff) || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return std::nullopt;
  }
  std::uint16_t channels = 0, bits = 0;
  std::uint32_t rate = 0;
  bool have_format = false;
  // Chunks other than "fmt " and "data" are skipped.
  for (;;) {
    unsigned char header[8];
    if (!read_exact(fd, header, sizeof header)) return std::nullopt;
    const std::uint32_t size = le32(header + 4);
    if (std::memcmp(header, "fmt ", 4) == 0) {
      if (size < 16) return std::nullopt;
      unsigned char fmt[16];
      if (!read_exact(fd, fmt, sizeof fmt)) return std::nullopt;
      const std::uint16_t tag = le16(fmt);
      // Only tags 1 (PCM, as the encoder writes), 3 and 0xFFFE are accepted.
      if (tag != 1 && tag != 3 && tag != 0xFFFE) return std::nullopt;
      channels = le16(fmt + 2);
      // Bytes 8 to 13 of the format body (byte rate and block align) are read but not used.
      rate = le32(fmt + 4);
      bits = le16(fmt + 14);
      if (channels == 0 || bits == 0 || bits % 8 != 0) return std::nullopt;
      have_format = true;
      // This skips the rest of a longer format body plus the pad byte of an odd-sized chunk. For
      // example, size 18 gives rest 2, and size 16 gives 0, so there is no seek.
      off_t rest = off_t(size - 16) + (size & 1);
      if (rest > 0 && ::lseek(fd, rest, SEEK_CUR) < 0) return std::nullopt;
    } else if (std::memcmp(header, "data", 4) == 0) {
      if (!have_format || rate == 0) return std::nullopt;
      // Integer division drops any partial frame. For example, 48000 data bytes at 16 bits is
      // 24000 samples; over 2 channels that is 12000 frames, which at 24000 Hz is 0.5 seconds.
      const std::uint64_t samples = size / (bits / 8);
      const std::uint64_t frames = samples / channels;
      return double(frames) / double(rate);
    } else {
      // Chunk bodies are padded to an even length, so an odd size skips one extra byte.
      if (::lseek(fd, off_t(size) + (size & 1), SEEK_CUR) < 0) return std::nullopt;
    }
  }
}

std::string encode_pcm16_mono(const std::vector<std::int16_t>& samples, std::uint32_t sample_rate) {
  const std::uint32_t data_bytes = std::uint32_t(samples.size() * 2);
  std::string out;
  out.reserve(44 + data_bytes);
  out += "RIFF";
  // The RIFF size counts everything after this field: 4 bytes of "WAVE", the 24-byte format chunk,
  // the 8-byte data header, and the samples.
  put32(out, 36 + data_bytes);
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, 1);  // PCM
  put16(out, 1);  // mono
  put32(out, sample_rate);
  put32(out, sample_rate * 2);  // bytes per second
  put16(out, 2);                // block align
  put16(out, 16);               // bits per sample
  out += "data";
  put32(out, data_bytes);
  // Each sample's two's-complement bits are written low byte first.
  for (std::int16_t s : samples) put16(out, std::uint16_t(s));
  return out;
}

}  // namespace kestrune::request_service
