/*
 * Tests the worker wire protocol: frames with a 4-byte little-endian length and a body of at most
 * 1048576 bytes, JSON encoding and decoding of requests and responses, and the raw float PCM
 * payload that follows an audio response. In-memory StringSource and StringSink stand in for the
 * pipe, recording how far reading got and the size of every write. The le32 and floats helpers
 * build the expected bytes. One test uses a real pipe to measure how much payload is left unread
 * after a failure.
 */
#include "backends/audio_cpp/protocol.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "base/fd.hpp"

namespace kestrune::audio_cpp {
namespace {

// Serves its bytes in order and then returns 0, which the frame and payload readers report as
// "failed to fill whole buffer" when more was needed.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> read_some(char* out, std::size_t size) override {
    // pos_ never passes data_.size(), so this subtraction cannot wrap around.
    std::size_t n = std::min(size, data_.size() - pos_);
    std::memcpy(out, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // Lets a test check exactly how many bytes a reader took before stopping.
  std::size_t consumed() const { return pos_; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Accepts each write in full and logs the size of every call, so tests can see how a writer split
// its output.
class StringSink : public ByteSink {
 public:
  Result<std::size_t> write_some(const char* data, std::size_t size) override {
    bytes.append(data, size);
    writes.push_back(size);
    return size;
  }
  std::string bytes;
  std::vector<std::size_t> writes;
};

// Byte i holds bits 8i to 8i+7, so 10 becomes the bytes 0a 00 00 00.
std::string le32(std::uint32_t n) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return s;
}

// Uses 4 bytes per value, so {0.5f} yields a 4-byte string.
std::string floats(const std::vector<float>& values) {
  std::string s(values.size() * 4, '\0');
  std::memcpy(s.data(), values.data(), s.size());  // little-endian host
  return s;
}

TEST(FrameTest, BodyAtTheLimitIsSentAndOneMoreByteIsRefusedWithNothingWritten) {
  struct Case {
    std::size_t size;
    bool accepted;
  };
  // 1048576 is the largest accepted body. The accepted case comes out as 4 length bytes plus the
  // body and must read back whole. One byte more must fail before anything reaches the sink.
  for (const Case& c : {Case{1'048'576, true}, Case{1'048'577, false}}) {
    SCOPED_TRACE(c.size);
    StringSink sink;
    auto written = write_frame(sink, std::string(c.size, 'x'));
    if (c.accepted) {
      ASSERT_TRUE(written) << written.error().render();
      EXPECT_EQ(sink.bytes.size(), c.size + 4);
      EXPECT_EQ(sink.bytes.substr(0, 4), le32(static_cast<std::uint32_t>(c.size)));
      StringSource source(sink.bytes);
      auto body = read_frame(source);
      ASSERT_TRUE(body) << body.error().render();
      EXPECT_EQ(body->size(), c.size);
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().render(), "audio.cpp worker frame exceeds 1048576 bytes");
      EXPECT_TRUE(sink.bytes.empty());
    }
  }
}

// Only the 4 header bytes may be read; the JSON after them must stay untouched once the declared
// length is over the limit.
TEST(FrameTest, DeclaredLengthOverTheLimitIsRefusedBeforeAnyBodyByte) {
  StringSource source(le32(1'048'577) + "{\"type\":\"shutdown\"}");
  auto body = read_frame(source);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().render(),
            "audio.cpp worker frame declares 1048577 bytes; limit is 1048576");
  EXPECT_EQ(source.consumed(), 4u);
}

// A zero-length frame reads fine, but an empty body is not JSON, so the outermost error context
// names the decode step.
TEST(FrameTest, EmptyBodyFailsToDecode) {
  StringSource source(le32(0));
  auto response = read_response_frame(source);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().outermost(), "decode audio.cpp worker frame");
}

TEST(FrameTest, StreamEndingInsideAFrameFails) {
  // The first stream stops after 2 of the 4 length bytes. The second declares 10 body bytes but
  // supplies only 5.
  for (std::string bytes : {std::string("\x05\x00", 2), le32(10) + "\"Shut"}) {
    StringSource source(bytes);
    auto body = read_frame(source);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().render(), "failed to fill whole buffer");
  }
}

TEST(RequestTest, ShutdownTravelsAsTenBytesOfQuotedString) {
  StringSink sink;
  ASSERT_TRUE(write_request_frame(sink, ShutdownRequest{}));
  // The body is the bare JSON string "Shutdown", which is 10 bytes counting its two quotes.
  EXPECT_EQ(sink.bytes, le32(10) + "\"Shutdown\"");
}

TEST(RequestTest, GenerateIsWrittenCompactlyWithTheShortestSpeed) {
  // 0.1f must print as 0.1, the shortest text that reads back to the same float, and the quotes
  // inside the text must be escaped.
  auto body = encode_request(GenerateRequest{"Hi \"you\"", 0.1f, -3});
  ASSERT_TRUE(body) << body.error().render();
  EXPECT_EQ(*body, R"({"Generate":{"text":"Hi \"you\"","speed":0.1,"voice":-3}})");
  auto back = decode_request(*body);
  ASSERT_TRUE(back) << back.error().render();
  EXPECT_EQ(std::get<GenerateRequest>(*back), (GenerateRequest{"Hi \"you\"", 0.1f, -3}));
}

TEST(RequestTest, ReadingRules) {
  struct Case {
    const char* body;
    bool ok;
  };
  // Accepted: Shutdown as a bare string or as an object holding null, unknown fields, any field
  // order, and surrounding whitespace. Refused: Generate without a body, unknown variants, missing
  // or duplicate fields, a string speed, a voice of 2147483648 (one past the 32-bit signed
  // maximum), a fractional voice, and trailing text.
  const Case cases[] = {
      {R"("Shutdown")", true},
      {R"({"Shutdown":null})", true},
      {R"({"Generate":{"voice":1,"text":"a","speed":1,"extra":[1]}})", true},
      {R"( {"Generate":{"text":"a","speed":1.5,"voice":1}} )", true},
      {R"("Generate")", false},
      {R"("Stop")", false},
      {R"({"Stop":null})", false},
      {R"({"Generate":{"text":"a","speed":1.5}})", false},
      {R"({"Generate":{"text":"a","speed":1.5,"voice":1,"voice":2}})", false},
      {R"({"Generate":{"text":"a","speed":"fast","voice":1}})", false},
      {R"({"Generate":{"text":"a","speed":1,"voice":2147483648}})", false},
      {R"({"Generate":{"text":"a","speed":1,"voice":1.5}})", false},
      {R"("Shutdown" x)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto request = decode_request(c.body);
    EXPECT_EQ(request.has_value(), c.ok) << (request ? "" : request.error().render());
  }
}

// Each encoded response puts "type" first and then its fields in a fixed order. describe renders
// the struct-like text shown in the third column.
TEST(ResponseTest, EachVariantRoundTripsInItsWritingOrder) {
  struct Case {
    WorkerResponse response;
    const char* json;
    const char* text;
  };
  const Case cases[] = {
      {ReadyResponse{44100, 10}, R"({"type":"ready","sample_rate":44100,"voices":10})",
       "Ready { sample_rate: 44100, voices: 10 }"},
      {AudioResponse{24000, 5}, R"({"type":"audio","sample_rate":24000,"samples":5})",
       "Audio { sample_rate: 24000, samples: 5 }"},
      {ErrorResponse{"bad \"x\""}, R"({"type":"error","message":"bad \"x\""})",
       R"(Error { message: "bad \"x\"" })"},
      {ShutdownResponse{}, R"({"type":"shutdown"})", "Shutdown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto body = encode_response(c.response);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, c.json);
    auto back = decode_response(*body);
    ASSERT_TRUE(back) << back.error().render();
    EXPECT_EQ(*back, c.response);
    EXPECT_EQ(describe(c.response), c.text);
  }
}

TEST(ResponseTest, ReadingRules) {
  struct Case {
    const char* body;
    bool ok;
  };
  // Accepted: "type" in any position and unknown keys. Refused: a missing or capitalized type,
  // duplicate keys, a missing field, a negative sample count, a rate beyond 32-bit signed range,
  // and a second object after the first.
  const Case cases[] = {
      {R"({"sample_rate":44100,"voices":10,"type":"ready"})", true},
      {R"({"type":"ready","sample_rate":44100,"voices":10,"build":"x"})", true},
      {R"({"sample_rate":44100,"voices":10})", false},
      {R"({"type":"Ready","sample_rate":44100,"voices":10})", false},
      {R"({"type":"ready","type":"ready","sample_rate":44100,"voices":10})", false},
      {R"({"type":"ready","sample_rate":44100,"sample_rate":1,"voices":10})", false},
      {R"({"type":"ready","sample_rate":44100})", false},
      {R"({"type":"audio","sample_rate":44100,"samples":-1})", false},
      {R"({"type":"ready","sample_rate":2147483648,"voices":10})", false},
      {R"({"type":"shutdown"}{})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto response = decode_response(c.body);
    EXPECT_EQ(response.has_value(), c.ok) << (response ? "" : response.error().render());
  }
}

TEST(PayloadTest, RateAndCountChecks) {
  struct Case {
    AudioResponse frame;
    const char* message;
  };
  // The rate must equal the expected 44100, and the count must lie between 1 and 67108864.
  const Case cases[] = {
      // The rate is judged before the count.
      {{16000, 0}, "audio.cpp worker returned unexpected sample rate 16000"},
      {{44100, 0}, "audio.cpp worker declared 0 PCM samples; limit is 67108864"},
      {{44100, 67'108'865}, "audio.cpp worker declared 67108865 PCM samples; limit is 67108864"},
      // Within the limit: the count is accepted and the missing payload is what fails.
      {{44100, 67'108'864}, "failed to fill whole buffer"},
      {{44100, 3}, "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The source holds a single float, so every count that passes the checks then runs out of
    // payload.
    StringSource source(floats({0.5f}));
    auto samples = read_audio_payload(source, c.frame, 44100);
    ASSERT_FALSE(samples);
    EXPECT_EQ(samples.error().render(), c.message);
  }
}

TEST(PayloadTest, SamplesComeBackExactly) {
  // These values, including a negative one and a very small one, must come back bit-equal when the
  // declared rate matches the expected 24000.
  std::vector<float> values = {0.0f, -1.0f, 0.25f, 1e-30f};
  StringSource source(floats(values));
  auto samples = read_audio_payload(source, AudioResponse{24000, 4}, 24000);
  ASSERT_TRUE(samples) << samples.error().render();
  EXPECT_EQ(*samples, values);
}

// Samples are read and checked in slices of 4096. Index 4096 is the first sample of the second
// slice, so the reader stops after 8192 samples and leaves 1808 × 4 = 7232 bytes in the pipe.
TEST(PayloadTest, NanAtSample4097FailsInTheSecondSliceAndLeavesTheRestUnread) {
  auto pipe = Pipe::create();
  ASSERT_TRUE(pipe);
  std::vector<float> values(10000, 0.5f);
  values[4096] = std::numeric_limits<float>::quiet_NaN();
  // The whole 40000-byte payload is written before any read, so the pipe must hold all of it with
  // no reader attached.
  ASSERT_TRUE(write_all(pipe->write.get(), floats(values)));
  FdSource source(pipe->read.get());
  auto samples = read_audio_payload(source, AudioResponse{44100, 10000}, 44100);
  ASSERT_FALSE(samples);
  EXPECT_EQ(samples.error().render(), "audio.cpp worker returned non-finite PCM");
  int left = 0;
  // FIONREAD reports how many bytes are still queued in the pipe.
  ASSERT_EQ(::ioctl(pipe->read.get(), FIONREAD, &left), 0);
  EXPECT_EQ(left, (10000 - 8192) * 4);
}

TEST(PayloadTest, InfinityIsRefusedToo) {
  StringSource source(floats({0.5f, std::numeric_limits<float>::infinity()}));
  auto samples = read_audio_payload(source, AudioResponse{44100, 2}, 44100);
  ASSERT_FALSE(samples);
  EXPECT_EQ(samples.error().render(), "audio.cpp worker returned non-finite PCM");
}

TEST(PayloadTest, WorkerSideWritesSlicesOf4096Samples) {
  StringSink sink;
  std::vector<float> values(5000, 0.125f);
  ASSERT_TRUE(write_audio_payload(sink, values));
  // 5000 samples are written as one full slice of 4096 and a remainder of 904, each as a single
  // write.
  EXPECT_EQ(sink.writes, (std::vector<std::size_t>{4096 * 4, 904 * 4}));
  EXPECT_EQ(sink.bytes, floats(values));
}

}  // namespace
}  // namespace kestrune::audio_cpp
