// Request and reply lines: the byte limit, line ends, the protocol check, and the two reply
// writers.
#include "protocol/lines.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kestrune::protocol {
namespace {

// The reference request, 39 bytes without its line feed. Reading it and re-encoding it must give
// back exactly these bytes, which the table tests below rely on.
const std::string kStatus = R"({"protocol":1,"id":"a","type":"status"})";

// A say request line of exactly `size` bytes, its line feed included.
std::string say_line_of(size_t size) {
  // Head and tail add up to 81 bytes, so with the line feed the framing is 82 bytes. A `size`
  // below 82 underflows the size_t count of 'x' bytes.
  const std::string head = R"({"protocol":1,"id":"a","type":"say","text":")";
  const std::string tail = R"(","speed":1,"voice":0,"no_play":true})";
  // The `- 1` leaves room for the line feed, so the returned string's size equals `size`.
  return head + std::string(size - head.size() - tail.size() - 1, 'x') + tail + "\n";
}

TEST(RequestLines, LimitIncludesTheLineFeed) {
  const std::string at_limit = say_line_of(kMaxRequestBytes);
  ASSERT_EQ(at_limit.size(), 1064960u);
  auto read = read_request(at_limit);
  ASSERT_TRUE(read) << read.error().render();
  // The text holds everything but the 82 framing bytes: 1064960 - 82 = 1064878 'x' bytes.
  EXPECT_EQ(read->command.get<CommandSay>()->text.size(), 1064960u - 82u);

  // One byte over fails with a single-link error and no added context.
  auto over = read_request(say_line_of(kMaxRequestBytes + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().render(), "message exceeds 1064960 bytes");
  EXPECT_EQ(over.error().chain().size(), 1u);
}

TEST(RequestLines, SmallerLimitsAreHonoured) {
  // A limit equal to the line length, line feed counted (40), passes; a limit of 39 rejects the
  // same line.
  EXPECT_TRUE(read_request(kStatus + "\n", kStatus.size() + 1));
  EXPECT_EQ(read_request(kStatus + "\n", kStatus.size()).error().render(),
            "message exceeds 39 bytes");
}

struct LineCase {
  std::string name;
  std::string bytes;
  // The expected rendered error; the case is one that must read successfully when this is empty.
  std::string error;  // empty: reads as the status request
};

// Names the parameter in gtest output by its case name only, not its bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class LineTable : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineTable, Reads) {
  const LineCase& c = GetParam();
  auto read = read_request(c.bytes);
  if (c.error.empty()) {
    ASSERT_TRUE(read) << read.error().render();
    // Comparing against kStatus shows that a "\r\n" end and any bytes after the first line leave
    // the parsed request unchanged.
    EXPECT_EQ(read->to_json().value(), kStatus);
  } else {
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().render(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LineTable,
    ::testing::Values(
        LineCase{"line_feed", kStatus + "\n", ""},
        LineCase{"carriage_return_and_line_feed", kStatus + "\r\n", ""},
        LineCase{"no_line_feed_then_end", kStatus, ""},
        LineCase{"bytes_after_the_line_are_not_read", kStatus + "\nnot json", ""},
        LineCase{"empty_source", "", "EOF while parsing a value at line 1 column 0"},
        LineCase{"pretty_request_over_several_lines",
                 "{\n  \"protocol\": 1,\n  \"id\": \"a\",\n  \"type\": \"status\"\n}\n",
                 "EOF while parsing an object at line 2 column 0"},
        LineCase{"protocol_2",
                 R"({"protocol":2,"id":"a","type":"status"})"
                 "\n",
                 "protocol 2 is unsupported"},
        LineCase{"protocol_0",
                 R"({"protocol":0,"id":"a","type":"status"})"
                 "\n",
                 "protocol 0 is unsupported"},
        LineCase{"protocol_missing",
                 R"({"id":"a","type":"status"})"
                 "\n",
                 "missing field `protocol` at line 1 column 26"},
        LineCase{"bad_json_before_protocol",
                 R"({"protocol":2,"id":"a","type":"nope"})"
                 "\n",
                 "unknown variant `nope`, expected one of `say`, `cancel`, `status`, `shutdown` "
                 "at line 1 column 37"}),
    [](const auto& info) { return info.param.name; });

// Both lines arrive in one pipe write, so the first call's read takes them together. The second
// call then finds only end of file.
TEST(RequestLines, ReadsFromADescriptorAndDropsWhatFollows) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const std::string two = kStatus + "\n" + kStatus + "\n";
  ASSERT_EQ(::write(p[1], two.data(), two.size()), ssize_t(two.size()));
  ::close(p[1]);
  auto first = read_request(p[0]);
  ASSERT_TRUE(first) << first.error().render();
  // The second line went with the first call's buffer.
  EXPECT_EQ(read_request(p[0]).error().render(), "EOF while parsing a value at line 1 column 0");
  ::close(p[0]);
}

TEST(RequestLines, SourceErrorsPassThroughUnchanged) {
  // Descriptor -1 fails with EBADF. The one-link chain shows the source error is passed up without
  // context.
  auto read = read_request(-1);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().os_error(), EBADF);
  EXPECT_EQ(read.error().chain().size(), 1u);
}

TEST(ResponseLines, WriteResponseWritesOneLine) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // Writes a single JSON object followed by one line feed.
  ASSERT_TRUE(write_response(p[1], Response::error("a", "busy", "speech queue is full")));
  ::close(p[1]);
  char buf[256];
  // One read is enough here, since the whole reply is far under 256 bytes and already sits in the
  // pipe.
  ssize_t n = ::read(p[0], buf, sizeof buf);
  ::close(p[0]);
  EXPECT_EQ(
      std::string(buf, size_t(n)),
      R"({"protocol":1,"id":"a","type":"error","code":"busy","message":"speech queue is full"})"
      "\n");
}

TEST(ResponseLines, WriteResponseFailuresCarryTheirContext) {
  auto written = write_response(-1, Response::error("a", "busy", "x"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().outermost(), "write daemon response");
  auto encoded = write_response(-1, Response::error("a", "busy", "bad \xff text"));
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().outermost(), "encode daemon response");
}

TEST(ResponseLines, BestEffortOnAVanishedClientOnlyTellsStandardError) {
  int pair[2];
  // With the peer closed, the write fails. The best-effort writer reports that on standard error
  // instead of returning an error.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ::close(pair[1]);
  ::testing::internal::CaptureStderr();
  write_response_best_effort(pair[0], Response::error("a", "cancelled", "daemon stopped"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "kestrune: client disconnected before response: write daemon response\n");
  ::close(pair[0]);
}

TEST(ResponseLines, BestEffortDeliversTheLine) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // A reply built directly: protocol 1, id "x", a shutdown result.
  write_response_best_effort(pair[0], Response{1, "x", ResultShutdown{}});
  char buf[128];
  ssize_t n = ::read(pair[1], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, size_t(n)), R"({"protocol":1,"id":"x","type":"shutdown"})"
                                         "\n");
  ::close(pair[0]);
  ::close(pair[1]);
}

// A source that hands out `text` in pieces of at most `piece` bytes.
ByteSource pieces_of(std::string text, std::size_t piece) {
  // `at` is a cursor kept across calls by the mutable lambda.
  return
      [text = std::move(text), piece, at = std::size_t(0)](char* buffer, std::size_t size) mutable {
        // Each call returns at most the caller's buffer size, `piece` and what remains. At the end
        // it returns 0, which read_line takes as end of input.
        const std::size_t n = std::min({size, piece, text.size() - at});
        text.copy(buffer, n, at);
        at += n;
        return Result<std::size_t>(n);
      };
}

TEST(ReadLine, StopsAtTheLineFeedAtTheEndOrAtTheMaximum) {
  EXPECT_EQ(*read_line(pieces_of("ab\ncd\n", 1)), "ab\n");
  EXPECT_EQ(*read_line(pieces_of("ab\ncd\n", 100)), "ab\n");
  EXPECT_EQ(*read_line(pieces_of("no line feed", 5)), "no line feed");
  EXPECT_EQ(*read_line(pieces_of("", 5)), "");
  // With a maximum of 5 the line is cut at "abcde", line feed not reached and not included.
  EXPECT_EQ(*read_line(pieces_of("abcdef\n", 2), 5), "abcde");
  // A failing source's error comes out of read_line as its rendered OS message.
  auto failing = [](char*, std::size_t) -> Result<std::size_t> { return fail(Error::os(EIO)); };
  EXPECT_EQ(read_line(failing).error().render(), "Input/output error (os error 5)");
}

struct GatherCase {
  const char* name;
  std::vector<std::string> chunks;
  std::size_t limit;
  bool complete;
  std::string error;  // empty: no error after the last chunk
};

class GatherLine : public ::testing::TestWithParam<GatherCase> {};

TEST_P(GatherLine, PiecesMakeOneLine) {
  const auto& p = GetParam();
  std::string buffer;
  // Starts as false, so a case with no chunks would count as an incomplete line.
  Result<bool> got = false;
  for (const auto& chunk : p.chunks) {
    // Each call appends `chunk` to `buffer` and says whether a full line is now there. The loop
    // stops at the first error.
    got = gather_line(buffer, chunk, p.limit);
    if (!got) break;
  }
  if (!p.error.empty()) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().render(), p.error);
    return;
  }
  ASSERT_TRUE(got) << got.error().render();
  EXPECT_EQ(*got, p.complete);
}

// "abcd" + "efghi\n" is exactly 10 bytes, line feed included, and passes. "abcdefghij" + "\n" is
// 11 and fails. "ab\ncdefghijk" both exceeds 10 and has bytes after the line feed, and the limit
// error wins.
INSTANTIATE_TEST_SUITE_P(
    Cases, GatherLine,
    ::testing::Values(
        GatherCase{"OneChunk", {"abc\n"}, 10, true, ""},
        GatherCase{"SeveralChunks", {"a", "b", "c\n"}, 10, true, ""},
        GatherCase{"NoLineFeedYet", {"abc", "de"}, 10, false, ""},
        GatherCase{"ExactlyTheLimit", {"abcd", "efghi\n"}, 10, true, ""},
        GatherCase{"OneByteOver", {"abcdefghij", "\n"}, 10, false, "message exceeds 10 bytes"},
        GatherCase{"OverWithoutLineFeed", {"abcdefghijk"}, 10, false, "message exceeds 10 bytes"},
        GatherCase{"BytesAfterTheLineFeed",
                   {"ab\ncd"},
                   10,
                   false,
                   "only one request per connection is allowed"},
        GatherCase{
            "TheLimitIsCheckedFirst", {"ab\ncdefghijk"}, 10, false, "message exceeds 10 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune::protocol
