#include "base/wav.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace kestrune::wav {

namespace {

constexpr std::size_t buffer_size = 8192;
constexpr std::uint64_t max_riff_size = std::numeric_limits<std::uint32_t>::max();

void put_u16(char* p, std::uint16_t v) {
  p[0] = static_cast<char>(v & 0xff);
  p[1] = static_cast<char>(v >> 8);
}

void put_u32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

std::uint16_t get_u16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) |
                                    (static_cast<unsigned char>(p[1]) << 8));
}

std::uint32_t get_u32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Data bytes and RIFF size for `samples` mono 16-bit samples.
std::uint64_t data_bytes(std::uint64_t samples) { return samples * 2; }

Result<void> pwrite_all(int fd, const char* data, std::size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return {};
}

}  // namespace

std::int16_t to_pcm16(float sample) {
  float clamped = std::clamp(sample, -1.0f, 1.0f);
  // static_cast truncates toward zero.
  return static_cast<std::int16_t>(clamped * 32767.0f);
}

bool fits(std::uint64_t samples) { return samples <= (max_riff_size - 36) / 2; }

Result<Writer> Writer::create(const std::string& path, std::uint32_t sample_rate) {
  Writer w;
  w.fd_ = TRY(Fd::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  w.buffer_.reserve(buffer_size);
  char header[header_bytes] = {};
  std::memcpy(header, "RIFF", 4);
  put_u32(header + 4, 0);
  std::memcpy(header + 8, "WAVE", 4);
  std::memcpy(header + 12, "fmt ", 4);
  put_u32(header + 16, 16);
  put_u16(header + 20, 1);  // PCM
  put_u16(header + 22, 1);  // mono
  put_u32(header + 24, sample_rate);
  put_u32(header + 28, sample_rate * 2);
  put_u16(header + 32, 2);
  put_u16(header + 34, 16);
  std::memcpy(header + 36, "data", 4);
  put_u32(header + 40, 0);
  w.buffer_.insert(w.buffer_.end(), header, header + header_bytes);
  return w;
}

Result<void> Writer::flush() {
  if (!buffer_.empty()) {
    TRY(write_all(fd_.get(), std::string_view(buffer_.data(), buffer_.size())));
    buffer_.clear();
  }
  return {};
}

Result<void> Writer::write(std::span<const float> samples) {
  if (!fits(samples_ + samples.size()))
    return fail(fmt::format("{} samples do not fit a WAV file", samples_ + samples.size()));
  for (float s : samples) {
    if (buffer_.size() + 2 > buffer_size) TRY(flush());
    char pair[2];
    put_u16(pair, static_cast<std::uint16_t>(to_pcm16(s)));
    buffer_.push_back(pair[0]);
    buffer_.push_back(pair[1]);
  }
  samples_ += samples.size();
  return {};
}

Result<void> Writer::finish() {
  TRY(flush());
  std::uint64_t data = data_bytes(samples_);
  char size[4];
  put_u32(size, static_cast<std::uint32_t>(36 + data));
  TRY(pwrite_all(fd_.get(), size, 4, 4));
  put_u32(size, static_cast<std::uint32_t>(data));
  TRY(pwrite_all(fd_.get(), size, 4, 40));
  fd_.reset();
  return {};
}

Result<void> write_file(const std::string& path, std::uint32_t sample_rate,
                        std::span<const float> samples) {
  if (!fits(samples.size()))
    return fail(fmt::format("{} samples do not fit a WAV file", samples.size()));
  Writer w = TRY(Writer::create(path, sample_rate), fmt::format("create WAV {}", path));
  TRY(w.write(samples));
  return w.finish();
}

Result<Audio> parse(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE")
    return fail("not a RIFF WAVE file");
  Audio audio;
  bool have_format = false;
  std::size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    std::string_view id = bytes.substr(pos, 4);
    std::uint64_t size = get_u32(bytes.data() + pos + 4);
    pos += 8;
    if (size > bytes.size() - pos) return fail(fmt::format("WAV chunk \"{}\" is truncated", id));
    const char* body = bytes.data() + pos;
    if (id == "fmt ") {
      if (size < 16) return fail("WAV format chunk is too short");
      if (get_u16(body) != 1) return fail("WAV file is not PCM");
      audio.channels = get_u16(body + 2);
      audio.sample_rate = get_u32(body + 4);
      audio.bits_per_sample = get_u16(body + 14);
      if (audio.bits_per_sample != 16) return fail("WAV file is not 16-bit");
      if (audio.channels == 0) return fail("WAV file has no channels");
      have_format = true;
    } else if (id == "data") {
      if (!have_format) return fail("WAV data chunk comes before its format chunk");
      audio.samples.resize(size / 2);
      for (std::size_t i = 0; i < audio.samples.size(); ++i)
        audio.samples[i] = static_cast<std::int16_t>(get_u16(body + 2 * i));
      return audio;
    }
    // Chunks are padded to an even size.
    pos += size + (size & 1);
  }
  return fail(have_format ? "WAV file has no data chunk" : "WAV file has no format chunk");
}

Result<Audio> read_file(const std::string& path) {
  Fd fd = TRY(Fd::open(path, O_RDONLY), fmt::format("open WAV {}", path));
  std::string bytes = TRY(read_all(fd.get()), fmt::format("read WAV {}", path));
  return TRY(parse(bytes), fmt::format("read WAV {}", path));
}

}  // namespace kestrune::wav
