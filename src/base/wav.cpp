/*
 * Writes and reads mono 16-bit PCM WAV files. A Writer puts a 44-byte header with zero size fields
 * into its buffer, streams clamped samples through an 8192-byte buffer, and finish() later patches
 * the two size fields in place with pwrite. Reading goes through one chunk walker, read_header,
 * fed by a Source: parse and read_file hand it bytes in memory, whose length is known, so it can
 * refuse truncated chunks. read_header_of hands it a descriptor read forward only, so it stops at
 * the start of the samples. All multi-byte fields are little-endian and are built or decoded byte
 * by byte, whatever the host's byte order.
 */
#include "base/wav.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/regular_file.hpp"

namespace kestrune::wav {

namespace {

constexpr std::size_t buffer_size = 8192;
// Largest value the 32-bit RIFF size field can hold; fits() derives the sample limit from it.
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

// Builds the value from the highest byte down, so the bytes 10 00 00 00 give 16.
std::uint32_t get_u32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Data bytes and RIFF size for `samples` mono 16-bit samples.
std::uint64_t data_bytes(std::uint64_t samples) { return samples * 2; }

// Retries on EINTR and carries on after short writes, advancing the offset each time. pwrite
// leaves the descriptor's file offset untouched, so later sequential writes are unaffected. A size
// of 0 returns at once.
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

// The canonical 44-byte header of a mono 16-bit file with `data` bytes of samples (both size
// fields 0 while the samples are still being written).
void put_header(char* header, std::uint32_t sample_rate, std::optional<std::uint64_t> data) {
  std::memcpy(header, "RIFF", 4);
  // Example: 100 samples at 24000 Hz give 200 data bytes, a RIFF size of 236 and a byte rate of
  // 48000.
  put_u32(header + 4, data ? static_cast<std::uint32_t>(36 + *data) : 0);
  std::memcpy(header + 8, "WAVE", 4);
  std::memcpy(header + 12, "fmt ", 4);
  put_u32(header + 16, 16);
  put_u16(header + 20, 1);  // PCM
  put_u16(header + 22, 1);  // mono
  put_u32(header + 24, sample_rate);
  // Byte rate is rate times 2 bytes per frame, because there is one channel of 16-bit samples;
  // offset 32 below holds the matching block size of 2.
  put_u32(header + 28, sample_rate * 2);
  put_u16(header + 32, 2);
  put_u16(header + 34, 16);
  std::memcpy(header + 36, "data", 4);
  put_u32(header + 40, static_cast<std::uint32_t>(data.value_or(0)));
}

// Where the chunks are read from: bytes in memory, whose length is known, or a descriptor read in
// order (a long file is never read past its header).
class Source {
 public:
  virtual ~Source() = default;
  // Fills up to `size` bytes; fewer only at the end.
  virtual Result<std::size_t> read(char* buffer, std::size_t size) = 0;
  virtual Result<void> skip(std::uint64_t size) = 0;
  // The bytes left, when known.
  virtual std::optional<std::uint64_t> remaining() const = 0;
};

class BytesSource final : public Source {
 public:
  // Keeps only a view, so the bytes given must outlive this source; parse's caller holds them for
  // the whole walk.
  explicit BytesSource(std::string_view bytes) : rest_(bytes) {}
  Result<std::size_t> read(char* buffer, std::size_t size) override {
    const std::size_t n = std::min(size, rest_.size());
    rest_.copy(buffer, n);
    rest_.remove_prefix(n);
    return n;
  }
  Result<void> skip(std::uint64_t size) override {
    // Clamps the skip to what is left, so skipping past the end empties the view and does not
    // fail.
    rest_.remove_prefix(static_cast<std::size_t>(std::min<std::uint64_t>(size, rest_.size())));
    return {};
  }
  std::optional<std::uint64_t> remaining() const override { return rest_.size(); }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

class FdSource final : public Source {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  // Loops until the buffer is full or read returns 0, so a short count means end of file and never
  // a partial read.
  Result<std::size_t> read(char* buffer, std::size_t size) override {
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(fd_, buffer + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(Error::last_os());
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }
  Result<void> skip(std::uint64_t size) override {
    // Seeks relative to the current position instead of reading, so long unknown chunks cost
    // nothing; past the end it only moves the offset, and the next read then returns 0.
    if (::lseek(fd_, static_cast<off_t>(size), SEEK_CUR) < 0) return fail(Error::last_os());
    return {};
  }
  std::optional<std::uint64_t> remaining() const override { return std::nullopt; }

 private:
  int fd_;
};

// Walks the chunks up to the start of the samples: the "fmt " chunk is read (PCM only; 16-bit
// only with `pcm16_only`), chunks it does not know are skipped, and the walk stops at "data".
// Where the length of the source is known, a chunk longer than what is left is refused.
Result<Header> read_header(Source& in, bool pcm16_only) {
  char riff[12];
  // A source shorter than 12 bytes fails here with the same message as a wrong magic.
  if (TRY(in.read(riff, sizeof riff)) < sizeof riff || std::string_view(riff, 4) != "RIFF" ||
      std::string_view(riff + 8, 4) != "WAVE")
    return fail("not a RIFF WAVE file");
  Header header;
  bool have_format = false;
  for (;;) {
    char chunk[8];
    // A partial chunk header counts as the end of the file, so the walk ends with the "no data
    // chunk" or "no format chunk" error below.
    if (TRY(in.read(chunk, sizeof chunk)) < sizeof chunk) break;
    const std::string_view id(chunk, 4);
    const std::uint64_t size = get_u32(chunk + 4);
    // Only a BytesSource knows what is left; an FdSource returns nothing, so this check is skipped
    // for files read by descriptor.
    if (auto left = in.remaining(); left && size > *left)
      return fail(fmt::format("WAV chunk \"{}\" is truncated", id));
    // Chunks are padded to an even size.
    const std::uint64_t padded = size + (size & 1);
    if (id == "fmt ") {
      if (size < 16) return fail("WAV format chunk is too short");
      char body[16];
      if (TRY(in.read(body, sizeof body)) < sizeof body)
        return fail("WAV format chunk is too short");
      if (get_u16(body) != 1) return fail("WAV file is not PCM");
      header.channels = get_u16(body + 2);
      header.sample_rate = get_u32(body + 4);
      header.bits_per_sample = get_u16(body + 14);
      if (pcm16_only && header.bits_per_sample != 16) return fail("WAV file is not 16-bit");
      if (header.channels == 0) return fail("WAV file has no channels");
      have_format = true;
      // Skips the rest of the format chunk beyond the 16 bytes read. Example: a size of 18 leaves
      // 2 bytes to skip; a size of 16 leaves none.
      TRY(in.skip(padded - sizeof body));
    } else if (id == "data") {
      if (!have_format) return fail("WAV data chunk comes before its format chunk");
      header.data_bytes = static_cast<std::uint32_t>(size);
      // The source is left positioned at the first sample byte, which parse relies on through
      // rest().
      return header;
    } else {
      TRY(in.skip(padded));
    }
  }
  return fail(have_format ? "WAV file has no data chunk" : "WAV file has no format chunk");
}

}  // namespace

std::int16_t to_pcm16(float sample) {
  float clamped = std::clamp(sample, -1.0f, 1.0f);
  // static_cast truncates toward zero.
  return static_cast<std::int16_t>(clamped * 32767.0f);
}

// (4294967295 - 36) / 2 is 2147483629 samples; that many gives a RIFF size of 4294967294, one
// under the field's limit.
bool fits(std::uint64_t samples) { return samples <= (max_riff_size - 36) / 2; }

Result<Writer> Writer::create(const std::string& path, std::uint32_t sample_rate) {
  Writer w;
  w.fd_ = TRY(Fd::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  // The header is only buffered, not yet written, so it reaches the file on the first flush
  // together with the first samples.
  w.buffer_.reserve(buffer_size);
  // The size fields are set by finish(), once the length is known.
  char header[header_bytes] = {};
  put_header(header, sample_rate, std::nullopt);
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
  // The check runs before any sample is buffered, so a refused call leaves the writer exactly as
  // it was.
  if (!fits(samples_ + samples.size()))
    return fail(fmt::format("{} samples do not fit a WAV file", samples_ + samples.size()));
  for (float s : samples) {
    // Flushes before a pair would push the buffer past 8192 bytes, so the buffer never grows
    // beyond its reserved size.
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
  // Flushing first puts all the sample bytes in the file before the two size fields at offsets 4
  // and 40 are rewritten.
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
  // Checking here, before create, means a too-long input leaves no file behind.
  if (!fits(samples.size()))
    return fail(fmt::format("{} samples do not fit a WAV file", samples.size()));
  // The create error gets the path added here, because create itself reports only the OS error.
  Writer w = TRY(Writer::create(path, sample_rate), fmt::format("create WAV {}", path));
  TRY(w.write(samples));
  return w.finish();
}

Result<Audio> parse(std::string_view bytes) {
  BytesSource in(bytes);
  const Header header = TRY(read_header(in, /*pcm16_only=*/true));
  Audio audio;
  audio.sample_rate = header.sample_rate;
  audio.channels = header.channels;
  audio.bits_per_sample = header.bits_per_sample;
  // The substr clamps to the bytes present; an odd byte count leaves its last byte out, so 9 data
  // bytes give 4 samples.
  const std::string_view body = in.rest().substr(0, header.data_bytes);
  audio.samples.resize(body.size() / 2);
  for (std::size_t i = 0; i < audio.samples.size(); ++i)
    audio.samples[i] = static_cast<std::int16_t>(get_u16(body.data() + 2 * i));
  return audio;
}

std::optional<double> Header::seconds() const {
  if (channels == 0 || sample_rate == 0 || bits_per_sample == 0 || bits_per_sample % 8 != 0)
    return std::nullopt;
  // Example: 48000 data bytes of 16-bit mono give 24000 frames, and at 24000 Hz that is 1.0
  // second.
  const std::uint64_t frames = data_bytes / (bits_per_sample / 8) / channels;
  return double(frames) / double(sample_rate);
}

Result<Header> read_header_of(const std::string& path) {
  // The descriptor source never learns the file length, so only the chunks up to "data" are read,
  // whatever the file's size.
  const OpenedFile file = TRY(open_regular(path, FileRules::user(kUnlimitedBytes)));
  FdSource in(file.fd.get());
  return read_header(in, /*pcm16_only=*/false);
}

std::string encode(std::span<const std::int16_t> samples, std::uint32_t sample_rate) {
  std::string out(header_bytes, '\0');
  // The sizes are known up front here, so the header is written complete instead of being patched
  // afterwards.
  put_header(out.data(), sample_rate, data_bytes(samples.size()));
  for (std::int16_t s : samples) {
    char pair[2];
    put_u16(pair, static_cast<std::uint16_t>(s));
    out.append(pair, 2);
  }
  return out;
}

Result<Audio> read_file(const std::string& path) {
  const OpenedFile file =
      TRY(open_regular(path, FileRules::user(kMaxReadBytes)), fmt::format("open WAV {}", path));
  // Reading is bounded by kMaxReadBytes as well as the opening, and the size found by the stat is
  // passed along with it.
  const std::string bytes = TRY(
      read_limited(file.fd.get(), kMaxReadBytes, static_cast<std::uint64_t>(file.status.st_size)),
      fmt::format("read WAV {}", path));
  return TRY(parse(bytes), fmt::format("read WAV {}", path));
}

}  // namespace kestrune::wav
