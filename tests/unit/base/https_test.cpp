#include "base/https.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "support/harness.hpp"
#include "support/library_substitute.hpp"
#include "support/fifo.hpp"

namespace kestrune::https {
namespace {

// Every address without the https scheme is refused first, the empty one included, with the
// address quoted in the message; the error kind is transport, as for a network failure.
TEST(HttpsTest, OnlyHttpsAddressesAreAsked) {
  for (const char* url : {"http://127.0.0.1:9/a", "ftp://127.0.0.1/a", "127.0.0.1/a", ""}) {
    Result<HeadResponse> r = head(Agent{}, url);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().render(), std::string("refusing a request that is not HTTPS: ") + url);
    EXPECT_EQ(r.error().kind(), kTransport);
  }
}

// The extra file is read for a plain get as well as a head, and its failure comes before anything
// the network would report; the OS error text and number are carried into the message.
TEST(HttpsTest, AnUnreadableExtraAuthorityFileFailsEveryRequest) {
  ::setenv("KESTRUNE_EXTRA_CA_FILE", "/nonexistent/ca.pem", 1);
  Result<void> r =
      get(Agent{}, "https://127.0.0.1:9/a", [](std::string_view) -> Result<void> { return {}; });
  ::unsetenv("KESTRUNE_EXTRA_CA_FILE");
  // The variable is cleared before any assertion, since a failing ASSERT returns at once and would
  // otherwise leave it set for later tests.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().render(),
            "read extra CA file /nonexistent/ca.pem: No such file or directory (os error 2)");
  EXPECT_EQ(r.error().kind(), kTransport);
}

// An empty file is regular and readable but holds no certificate, which is its own error naming
// the variable and the path.
TEST(HttpsTest, AFileWithoutCertificatesIsRefused) {
  testing::TempDir dir;
  const std::string empty = dir / "empty.pem";
  testing::write_file(empty, "");
  ::setenv("KESTRUNE_EXTRA_CA_FILE", empty.c_str(), 1);
  Result<HeadResponse> r = head(Agent{}, "https://127.0.0.1:9/a");
  ::unsetenv("KESTRUNE_EXTRA_CA_FILE");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().render(), "no PEM certificates in KESTRUNE_EXTRA_CA_FILE file " + empty);
}

// The extra authorities are a user's file: a link is followed, but what is not an ordinary file,
// or is larger than any certificate bundle, fails the request before anything is asked, and
// never waits for a writer or reads without end.
struct ExtraCaCase {
  const char* name;
  // Makes the file in `dir` and returns its path; a path ending in ".fifo" is left for the test
  // to make a FIFO nobody writes, which must live for the whole request.
  std::string (*make)(const std::string& dir);
  const char* expected;  // "{}" stands for the path
};

class ExtraCaFile : public ::testing::TestWithParam<ExtraCaCase> {};

TEST_P(ExtraCaFile, IsReadAsAUsersRegularFileWithABound) {
  testing::TempDir dir;
  // Cases that create nothing return a fixed device path or the directory itself; dir keeps any
  // created file alive until the request is over.
  const std::string path = GetParam().make(dir.path());
  // A reader that opened the FIFO would be released after the bound, and the case would fail.
  std::optional<testing::UnwrittenFifo> fifo;
  // The FIFO is made once the path is known and before the variable is set, and it lives in fifo
  // to the end of the test, so the request meets a FIFO with no writer.
  if (path.ends_with(".fifo")) fifo.emplace(path);
  ::setenv("KESTRUNE_EXTRA_CA_FILE", path.c_str(), 1);
  Result<void> r =
      get(Agent{}, "https://127.0.0.1:9/a", [](std::string_view) -> Result<void> { return {}; });
  ::unsetenv("KESTRUNE_EXTRA_CA_FILE");
  ASSERT_FALSE(r.has_value());
  std::string expected = GetParam().expected;
  // Every expected text holds one "{}", and it is replaced here by the path; the Directory case,
  // for example, expects the temporary directory itself in the message.
  expected.replace(expected.find("{}"), 2, path);
  EXPECT_EQ(r.error().render(), expected);
  EXPECT_EQ(r.error().kind(), kTransport);
}

// The first four cases are refused as not regular files, whatever reading them would yield; the
// last two pass the type check and fail on size or content.
INSTANTIATE_TEST_SUITE_P(
    Files, ExtraCaFile,
    ::testing::Values(
        ExtraCaCase{"Fifo", [](const std::string& dir) { return dir + "/ca.fifo"; },
                    "read extra CA file {}: not a regular file"},
        ExtraCaCase{"EndlessDevice", [](const std::string&) { return std::string("/dev/zero"); },
                    "read extra CA file {}: not a regular file"},
        ExtraCaCase{"EmptyDevice", [](const std::string&) { return std::string("/dev/null"); },
                    "read extra CA file {}: not a regular file"},
        ExtraCaCase{"Directory", [](const std::string& dir) { return dir; },
                    "read extra CA file {}: not a regular file"},
        ExtraCaCase{"OverTheBound",
                    [](const std::string& dir) {
                      const std::string path = dir + "/big.pem";
                      testing::write_file(path, "");
                      // Grows the empty file to one byte past kExtraCaMaxBytes without writing its
                      // bytes; the message prints the bound itself.
                      std::filesystem::resize_file(path, kExtraCaMaxBytes + 1);
                      return path;
                    },
                    "read extra CA file {}: larger than 16777216 bytes"},
        ExtraCaCase{"LinkToAnEmptyFile",
                    [](const std::string& dir) {
                      testing::write_file(dir + "/empty.pem", "");
                      // The link is followed to an ordinary empty file, so the type check passes
                      // and the error is the missing certificates, named by the link's path as
                      // given.
                      std::filesystem::create_symlink(dir + "/empty.pem", dir + "/link.pem");
                      return dir + "/link.pem";
                    },
                    "no PEM certificates in KESTRUNE_EXTRA_CA_FILE file {}"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without libcurl no request is made and the error names the library; once it can be loaded
// again, requests get as far as the network.
TEST(HttpsTest, WithoutLibcurlRequestsFailNamingIt) {
  // The text after the library name is the loader's own message, because the substitute points
  // libcurl.so.4 at kAbsentLibrary, which cannot be opened.
  const std::string expected =
      "cannot load libcurl.so.4: libkestrune-absent.so.1: cannot open shared object file: No "
      "such file or directory";
  {
    // Scoped, so that the substitute is undone before the last request.
    testing::LibrarySubstitute absent("libcurl.so.4", testing::kAbsentLibrary);
    Result<HeadResponse> asked = head(Agent{}, "https://127.0.0.1:9/a");
    ASSERT_FALSE(asked.has_value());
    EXPECT_EQ(asked.error().render(), expected);
    Result<void> got =
        get(Agent{}, "https://127.0.0.1:9/a", [](std::string_view) -> Result<void> { return {}; });
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().render(), expected);
  }
  // Outside the scope, libcurl is loaded anew rather than the earlier failure being kept, and the
  // request fails only later, at the network, still as transport.
  Result<HeadResponse> asked = head(Agent{}, "https://127.0.0.1:9/a");
  ASSERT_FALSE(asked.has_value());
  EXPECT_EQ(asked.error().kind(), kTransport) << asked.error().render();
}

// Extra authorities are handed to the TLS layer through libssl, loaded only when they are set.
TEST(HttpsTest, WithoutLibsslExtraAuthoritiesFailNamingIt) {
  testing::TempDir dir;
  testing::write_file(dir / "empty.pem", "");
  // The empty file would otherwise fail for having no certificates, so this error shows libssl is
  // loaded before the file's contents are checked.
  testing::LibrarySubstitute absent("libssl.so.3", testing::kAbsentLibrary);
  ::setenv("KESTRUNE_EXTRA_CA_FILE", (dir / "empty.pem").c_str(), 1);
  Result<HeadResponse> r = head(Agent{}, "https://127.0.0.1:9/a");
  ::unsetenv("KESTRUNE_EXTRA_CA_FILE");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().render(),
            "cannot load libssl.so.3: libkestrune-absent.so.1: cannot open shared object file: No "
            "such file or directory");
  EXPECT_EQ(r.error().kind(), kTransport);
}

// ---- options the loaded libcurl refuses ---------------------------------------------------------

// libcurl's place taken by the stand-in, which refuses the options given and logs the rest.
class RefusingLibcurl {
 public:
  // log_ is built from dir_ and both are declared before substitute_, so they exist first; the
  // environment is set in the body, once the substitute is in place.
  explicit RefusingLibcurl(const std::vector<CURLoption>& refused)
      : substitute_("libcurl.so.4",
                    testing::fakes_build_dir() + "/loaded_libs/libkestrune-fake-curl.so") {
    std::string list;
    // Option numbers, each followed by a space; {CURLOPT_URL} gives its number and one trailing
    // space.
    for (CURLoption option : refused) list += std::to_string(static_cast<int>(option)) + " ";
    ::setenv("FAKE_CURL_REFUSE", list.c_str(), 1);
    ::setenv("FAKE_CURL_LOG", log_.c_str(), 1);
  }
  // Clears both variables before the members go, in reverse order of declaration: substitute_,
  // then log_, then dir_.
  ~RefusingLibcurl() {
    ::unsetenv("FAKE_CURL_REFUSE");
    ::unsetenv("FAKE_CURL_LOG");
  }
  // What the stand-in was asked, one call a line.
  std::string log() const { return testing::exists(log_) ? testing::read_file(log_) : ""; }

 private:
  testing::TempDir dir_;
  std::string log_ = dir_ / "curl.log";
  testing::LibrarySubstitute substitute_;
};

struct RefusedCase {
  const char* name;
  CURLoption option;
  // Marks an option that only head sets, CURLOPT_NOBODY, so that case asks with head instead of
  // get.
  bool head_only;
};

class RefusedOption : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedOption, FailsTheRequestNamingItBeforeAnythingIsAsked) {
  RefusingLibcurl curl({GetParam().option});
  // Runs the request kind the case calls for and turns head's response into Result<void>, so both
  // kinds are checked alike.
  const auto ask = [this]() -> Result<void> {
    if (!GetParam().head_only)
      return get(Agent{}, "https://127.0.0.1:9/a",
                 [](std::string_view) -> Result<void> { return {}; });
    Result<HeadResponse> response = head(Agent{}, "https://127.0.0.1:9/a");
    if (!response) return fail(std::move(response.error()));
    return {};
  };
  const Result<void> r = ask();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().render(),
            std::string("libcurl refused option ") + GetParam().name + ": refused by the stand-in");
  EXPECT_EQ(r.error().kind(), kTransport);
  EXPECT_EQ(curl.log().find("perform"), std::string::npos) << curl.log();
}

// Each case's name is the option's own spelling, which the expected message repeats.
INSTANTIATE_TEST_SUITE_P(
    Options, RefusedOption,
    ::testing::Values(RefusedCase{"CURLOPT_URL", CURLOPT_URL, false},
                      RefusedCase{"CURLOPT_NOSIGNAL", CURLOPT_NOSIGNAL, false},
                      RefusedCase{"CURLOPT_REDIR_PROTOCOLS_STR", CURLOPT_REDIR_PROTOCOLS_STR,
                                  false},
                      RefusedCase{"CURLOPT_MAXREDIRS", CURLOPT_MAXREDIRS, false},
                      RefusedCase{"CURLOPT_SSL_VERIFYPEER", CURLOPT_SSL_VERIFYPEER, false},
                      RefusedCase{"CURLOPT_SSL_VERIFYHOST", CURLOPT_SSL_VERIFYHOST, false},
                      RefusedCase{"CURLOPT_FAILONERROR", CURLOPT_FAILONERROR, false},
                      RefusedCase{"CURLOPT_XFERINFOFUNCTION", CURLOPT_XFERINFOFUNCTION, false},
                      RefusedCase{"CURLOPT_NOBODY", CURLOPT_NOBODY, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A libcurl older than the string form of the protocol rule gets the bitmask form, so redirects
// stay HTTPS-only; one that knows neither fails naming the older option.
TEST(HttpsTest, WithoutTheProtocolStringTheBitmaskKeepsEveryRequestHttps) {
  {
    RefusingLibcurl curl({CURLOPT_PROTOCOLS_STR});
    const Result<void> r =
        get(Agent{}, "https://127.0.0.1:9/a", [](std::string_view) -> Result<void> { return {}; });
    EXPECT_TRUE(r.has_value()) << r.error().render();
    // A log line is "setopt", the option number and the value; here the value is CURLPROTO_HTTPS
    // as a number, for both the request rule and the redirect rule.
    const std::string https = std::to_string(CURLPROTO_HTTPS);
    // The bitmask options are deprecated in libcurl's headers, and this macro keeps their use from
    // warning.
    CURL_IGNORE_DEPRECATION(
        EXPECT_NE(
            curl.log().find("setopt " + std::to_string(CURLOPT_PROTOCOLS) + " " + https + "\n"),
            std::string::npos)
            << curl.log();
        EXPECT_NE(curl.log().find("setopt " + std::to_string(CURLOPT_REDIR_PROTOCOLS) + " " +
                                  https + "\n"),
                  std::string::npos)
        << curl.log();)
    EXPECT_NE(curl.log().find("perform"), std::string::npos);
  }
  // With both forms refused, the request fails naming the bitmask option, the form tried last.
  CURL_IGNORE_DEPRECATION(RefusingLibcurl curl({CURLOPT_PROTOCOLS_STR, CURLOPT_PROTOCOLS});)
  const Result<HeadResponse> r = head(Agent{}, "https://127.0.0.1:9/a");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().render(),
            "libcurl refused option CURLOPT_PROTOCOLS: refused by the stand-in");
}

struct HeaderCase {
  const char* name;
  std::vector<std::string_view> lines;  // as the transfer hands them over
  long status;
  Headers headers;
};

class HeaderLines : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderLines, KeepTheLastResponsesStatusAndHeaders) {
  HeadResponse head;
  // Lines are fed one at a time, as a transfer hands them over; the case's status and headers are
  // what remain after the last line.
  for (std::string_view line : GetParam().lines) take_header_line(line, head);
  EXPECT_EQ(head.status, GetParam().status);
  EXPECT_EQ(head.headers, GetParam().headers);
}

// In RedirectThenFinal, the new status line drops the redirect's location header. Names are
// lower-cased and trimmed, values trimmed, and a repeated name keeps its last value. A line
// without a colon is skipped. A status line without a numeric code leaves status 0, and so does
// having no status line at all.
INSTANTIATE_TEST_SUITE_P(
    Responses, HeaderLines,
    ::testing::Values(
        HeaderCase{"Plain",
                   {"HTTP/1.1 200 OK\r\n", "Content-Length: 12\r\n", "\r\n"},
                   200,
                   {{"content-length", "12"}}},
        HeaderCase{"RedirectThenFinal",
                   {"HTTP/2 302\r\n", "location: https://b.example/\r\n", "\r\n", "HTTP/2 200\r\n",
                    "ETag: \"x\"\r\n", "\r\n"},
                   200,
                   {{"etag", "\"x\""}}},
        HeaderCase{"NamesLowerCasedAndTrimmedLastKept",
                   {"HTTP/1.1 206 Partial\n", "  X-Size :  +7 \n", "x-size: 8\n", "X-Empty:\n",
                    "no colon\n"},
                   206,
                   {{"x-empty", ""}, {"x-size", "8"}}},
        HeaderCase{
            "ValueKeepsLaterColons", {"HTTP/1.1 200\r\n", "A: b: c\r\n"}, 200, {{"a", "b: c"}}},
        HeaderCase{"StatusWithoutACode", {"HTTP/1.1\r\n", "A: 1\r\n"}, 0, {{"a", "1"}}},
        HeaderCase{"StatusCodeNotANumber", {"HTTP/1.1 2x0 OK\r\n"}, 0, {}},
        HeaderCase{"HeadersBeforeAnyStatus", {"A: 1\r\n"}, 0, {{"a", "1"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The result says whether the line was a status line: the prefix must be "HTTP/" in upper case,
// and a rejected line leaves the earlier 404 in place.
TEST(HttpsTest, OnlyAStatusLineIsTakenAsOne) {
  HeadResponse head;
  EXPECT_TRUE(take_header_line("HTTP/1.1 404 Not Found\r\n", head));
  EXPECT_FALSE(take_header_line("http/1.1 200 OK\r\n", head));
  EXPECT_FALSE(take_header_line("\r\n", head));
  EXPECT_EQ(head.status, 404);
}

}  // namespace
}  // namespace kestrune::https
