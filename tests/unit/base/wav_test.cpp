/*
 * Checks the WAV support. It covers float-to-16-bit conversion, the 44-byte header and samples
 * that write_file and encode produce, and the parse reader on hand-built byte strings. It also
 * covers read_header_of on headers written to temporary files, and both file readers against
 * links, FIFOs, devices, directories and an oversized file. Several tests read raw header fields
 * back with u32_at, and one hands a written file to Python's wave module as an independent reader,
 * so it needs /usr/bin/python3. Each test that touches disk works inside its own TempDir.
 */
#include "base/wav.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <vector>

#include "support/harness.hpp"
#include "support/fifo.hpp"

namespace kestrune::wav {
namespace {

using testing::TempDir;

// Reads the little-endian 32-bit field that starts at byte at, folding bytes in from the highest
// address down; the caller must make sure four bytes exist there.
std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

TEST(WavTest, SampleConversionClampsScalesAndTruncatesTowardZero) {
  struct Case {
    float in;
    std::int16_t out;
  };
  const Case cases[] = {{1.5f, 32767},     {1.0f, 32767},   {0.5f, 16383},
                        {-0.5f, -16383},   {-1.0f, -32767}, {-2.0f, -32767},
                        {0.99999f, 32766}, {0.0f, 0},       {-0.00001f, 0}};
  for (const Case& c : cases) EXPECT_EQ(to_pcm16(c.in), c.out) << c.in;
}

TEST(WavTest, WritesTheCanonicalHeaderAndLittleEndianSamples) {
  TempDir dir;
  const std::string path = dir / "out.wav";
  ASSERT_TRUE(write_file(path, 24000, std::vector<float>{1.5f, 1.0f, 0.5f, -0.5f, -1.0f, -2.0f}));
  const std::string bytes = testing::read_file(path);
  // 44 header bytes plus six samples at two bytes each.
  ASSERT_EQ(bytes.size(), 44u + 12u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  // The RIFF size counts everything after its own field: 36 more header bytes plus the 12 data
  // bytes.
  EXPECT_EQ(u32_at(bytes, 4), 36u + 12u);
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  // Compared byte for byte, so any change to the format chunk that write_file emits shows up here.
  EXPECT_EQ(
      bytes.substr(16, 20),
      std::string(
          "\x10\x00\x00\x00\x01\x00\x01\x00\xc0\x5d\x00\x00\x80\xbb\x00\x00\x02\x00\x10\x00", 20));
  EXPECT_EQ(bytes.substr(36, 4), "data");
  EXPECT_EQ(u32_at(bytes, 40), 12u);
  // The six inputs converted as in the test above (32767, 32767, 16383, -16383, -32767, -32767),
  // each stored low byte first.
  EXPECT_EQ(bytes.substr(44), std::string("\xff\x7f\xff\x7f\xff\x3f\x01\xc0\x01\x80\x01\x80", 12));
}

// 24000 samples give 48000 data bytes, a 48044-byte file and a RIFF size of 48036, so the
// arithmetic is also checked away from tiny inputs.
TEST(WavTest, SizesOfA24000SampleFile) {
  TempDir dir;
  const std::string path = dir / "long.wav";
  ASSERT_TRUE(write_file(path, 24000, std::vector<float>(24000, 0.25f)));
  const std::string bytes = testing::read_file(path);
  EXPECT_EQ(bytes.size(), 48044u);
  EXPECT_EQ(u32_at(bytes, 4), 48036u);
  EXPECT_EQ(u32_at(bytes, 40), 48000u);
}

TEST(WavTest, AnIndependentReaderAgrees) {
  TempDir dir;
  const std::string path = dir / "tone.wav";
  std::vector<float> samples(10000);
  // A repeating ramp from -1.0 up to 0.98 in steps of 0.02, so values of both signs reach the
  // writer.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = (i % 100) / 50.0f - 1.0f;
  ASSERT_TRUE(write_file(path, 44100, samples));
  auto run = testing::run_program(
      {"/usr/bin/python3", "-c",
       "import wave,sys\n"
       "w=wave.open(sys.argv[1])\n"
       "print(w.getnchannels(),w.getsampwidth(),w.getframerate(),w.getnframes(),w.getcomptype())",
       path},
      {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(run.status, 0) << run.err;
  // Python's reader must see one channel, two-byte samples, the rate written, all 10000 frames and
  // no compression.
  EXPECT_EQ(run.out, "1 2 44100 10000 NONE\n");
}

TEST(WavTest, ReaderSkipsChunksItDoesNotKnow) {
  // The RIFF size is left zero and parse still succeeds, so parse does not check that field.
  std::string bytes = "RIFF" + std::string(4, '\0') + "WAVE";
  bytes += std::string(
      "LIST\x03\x00\x00\x00"
      "abc\x00",
      12);  // odd size, padded
  // The format chunk starts only after the LIST chunk's pad byte, so parse must round the odd size
  // 3 up to 4 to find it.
  bytes += std::string(
      "fmt \x10\x00\x00\x00\x01\x00\x01\x00\x44\xac\x00\x00\x88\x58\x01\x00\x02\x00\x10\x00", 24);
  bytes += std::string("data\x04\x00\x00\x00\xff\x7f\x01\x80", 12);
  auto audio = parse(bytes);
  ASSERT_TRUE(audio) << audio.error().render();
  EXPECT_EQ(audio->sample_rate, 44100u);
  EXPECT_EQ(audio->channels, 1);
  EXPECT_EQ(audio->samples, (std::vector<std::int16_t>{32767, -32767}));
}

TEST(WavTest, ReaderRefusesWhatIsNotAWave) {
  // The first four bytes must spell RIFF; a RIFX file gets the generic refusal.
  EXPECT_EQ(parse("RIFX....WAVE").error().render(), "not a RIFF WAVE file");
  // A data chunk that declares eight bytes with none following is reported as truncated instead of
  // being read short.
  EXPECT_EQ(parse(std::string("RIFF\0\0\0\0WAVE", 12) + std::string("data\x08\0\0\0", 8))
                .error()
                .render(),
            "WAV chunk \"data\" is truncated");
}

TEST(WavTest, SizesThatWouldWrapTheRiffFieldAreRefused) {
  // The RIFF field holds 36 plus two bytes per sample, so this is the greatest count for which
  // that sum still fits in 32 bits; one more would wrap.
  const std::uint64_t largest = (std::numeric_limits<std::uint32_t>::max() - 36) / 2;
  EXPECT_TRUE(fits(largest));
  EXPECT_FALSE(fits(largest + 1));
}

// Unlike to_pcm16, encode takes 16-bit samples as given, so -32768 survives the round trip through
// parse.
TEST(WavTest, EncodedSamplesReadBackAsTheyAre) {
  const std::vector<std::int16_t> samples{0, 1, -1, 32767, -32768};
  const std::string bytes = encode(samples, 24000);
  EXPECT_EQ(bytes.size(), header_bytes + 10);
  EXPECT_EQ(u32_at(bytes, 4), 36u + 10u);
  EXPECT_EQ(u32_at(bytes, 40), 10u);
  auto audio = parse(bytes);
  ASSERT_TRUE(audio) << audio.error().render();
  EXPECT_EQ(audio->sample_rate, 24000u);
  EXPECT_EQ(audio->samples, samples);
  // An empty sample list still gives a full header, with RIFF size 36 and data size 0.
  const std::string empty = encode({}, 24000);
  EXPECT_EQ(u32_at(empty, 4), 36u);
  EXPECT_EQ(u32_at(empty, 40), 0u);
}

// A header with one format chunk: PCM, `channels`, `rate`, `bits`, then a data chunk that
// declares `data` bytes (only four are present: the header reader never reads them).
std::string header_with(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                        std::uint32_t data, const std::string& before_format = "") {
  // u16 and u32 write their value low byte first, as the format's fields require.
  auto u16 = [](std::uint16_t v) { return std::string{char(v & 0xff), char(v >> 8)}; };
  auto u32 = [](std::uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
    return out;
  };
  // The RIFF size is written as zero and the cases below still expect the header to read; byte
  // rate and block align are derived from the arguments, so they always agree with them.
  return "RIFF" + u32(0) + "WAVE" + before_format + "fmt " + u32(16) + u16(1) + u16(channels) +
         u32(rate) + u32(rate * channels * bits / 8) + u16(channels * bits / 8) + u16(bits) +
         "data" + u32(data) + "abcd";
}

// One header case; seconds stays empty when the header reads but yields no duration.
struct HeaderCase {
  const char* name;
  std::string bytes;
  std::optional<double> seconds;
  std::string error;  // empty: the header reads
};

class HeaderOfFile : public ::testing::TestWithParam<HeaderCase> {};

// read_header_of takes a path, so each case's bytes go to a file first; only the header is
// consulted, which is why header_with may declare far more data than it writes.
TEST_P(HeaderOfFile, TellsTheLengthFromTheHeaderAlone) {
  const auto& p = GetParam();
  TempDir dir;
  const std::string path = dir / "h.wav";
  testing::write_file(path, p.bytes);
  auto header = read_header_of(path);
  if (!p.error.empty()) {
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().render(), p.error);
    return;
  }
  ASSERT_TRUE(header) << header.error().render();
  EXPECT_EQ(header->seconds(), p.seconds);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderOfFile,
    ::testing::Values(
        HeaderCase{"HalfASecondMono16", header_with(1, 24000, 16, 24000), 0.5, ""},
        HeaderCase{"Stereo24Bit", header_with(2, 8000, 24, 48000), 1.0, ""},
        HeaderCase{"PartialFrameIsDropped", header_with(1, 10, 16, 5), 0.2, ""},
        HeaderCase{"UnknownChunkSkipped",
                   header_with(1, 4, 8, 2, std::string("LIST\x03\0\0\0xyz\0", 12)), 0.5, ""},
        HeaderCase{"RateZero", header_with(1, 0, 16, 100), std::nullopt, ""},
        HeaderCase{"WidthNotWholeBytes", header_with(1, 8000, 12, 100), std::nullopt, ""},
        HeaderCase{"NotAWave", "not a wav file", std::nullopt, "not a RIFF WAVE file"},
        HeaderCase{"NoChannels", header_with(0, 8000, 16, 100), std::nullopt,
                   "WAV file has no channels"},
        HeaderCase{"NoDataChunk", header_with(1, 8000, 16, 4).substr(0, 36), std::nullopt,
                   "WAV file has no data chunk"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both readers follow a link, refuse a FIFO or a device with the reader's message instead of
// waiting on it or reading it without end, and the whole-file reader stops at its bound.
TEST(WavTest, ReadersTakeOnlyARegularFile) {
  TempDir dir;
  const std::vector<float> samples(100, 0.25f);
  ASSERT_TRUE(write_file(dir / "a.wav", 8000, samples));
  // Each reader must follow the link to the regular file behind it.
  std::filesystem::create_symlink(dir / "a.wav", dir / "link.wav");
  ASSERT_TRUE(read_header_of(dir / "link.wav"));
  ASSERT_TRUE(read_file(dir / "link.wav"));

  // Opening this FIFO for reading would wait for a writer that never comes, so a reader that
  // opened it before checking its type would hang this test.
  testing::UnwrittenFifo fifo(dir / "fifo.wav");
  // A FIFO, a character device and a directory: none of them is a regular file.
  for (const std::string& path : {fifo.path(), std::string("/dev/null"), dir.path()}) {
    SCOPED_TRACE(path);
    Result<Header> header = read_header_of(path);
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().render(), "not a regular file");
    Result<Audio> audio = read_file(path);
    ASSERT_FALSE(audio);
    // read_file wraps the same refusal with its prefix and the path, while read_header_of reports
    // it bare.
    EXPECT_EQ(audio.error().render(), "open WAV " + path + ": not a regular file");
  }

  const std::string big = dir / "big.wav";
  testing::write_file(big, "");
  // One byte past the bound; only the size matters, and the message shows the bound as 268435456
  // bytes.
  std::filesystem::resize_file(big, kMaxReadBytes + 1);
  Result<Audio> audio = read_file(big);
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().render(), "open WAV " + big + ": larger than 268435456 bytes");
}

}  // namespace
}  // namespace kestrune::wav
