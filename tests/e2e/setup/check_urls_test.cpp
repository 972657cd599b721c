// `setup model --check-urls` against the hub stand-in: what each announced length means, redirect
// chains, a mirror prefix, both report forms and the failure count.
#include <gtest/gtest.h>

#include "e2e/setup/install_support.hpp"

namespace kestrune::testing {
namespace {

class CheckUrlsTest : public ::testing::Test {
 protected:
  // SetUp skips the test with the reason certificate_dir fills in when it returns null, and only
  // then makes the hub, so in a skipped test hub_ stays empty. The one file served, "x.bin", is
  // 123 bytes long, which is why at() pins 123 by default.
  void SetUp() override {
    std::string why;
    if (certificate_dir(&why) == nullptr) GTEST_SKIP() << why;
    hub_.emplace();
    hub_->put("x.bin", bytes_of(123));
  }
  // Pins asset `name` to `path` on the hub with a fixed 64-character hash; these tests only ever
  // send HEAD requests, so no body is fetched and nothing is hashed.
  Pin at(const std::string& name, const std::string& path, std::uint64_t size = 123) const {
    return Pin{name, hub_->url(path), size, std::string(64, 'a')};
  }
  std::optional<Hub> hub_;
  InstallHome h_;
};

// The report is exact and in catalog order. "+123" counts as a length of 123, while "12a", "-1",
// an empty value and a missing header all read as no content-length. Redirects succeed up to five
// hops and fail at six, and a 404 comes back in the request's failure text.
TEST_F(CheckUrlsTest, EachAnnouncedLengthIsJudgedAgainstThePin) {
  Row first;
  first.id = "first";
  first.files = {
      at("ok.bin", "ok/x.bin"),
      at("plus.bin", "head-length/+123/x.bin"),
      at("letters.bin", "head-length/12a/x.bin"),
      at("negative.bin", "head-length/-1/x.bin"),
      at("empty.bin", "head-length/empty/x.bin"),
      at("none.bin", "head-nolength/x.bin"),
  };
  Row second;
  second.id = "second";
  second.files = {
      at("mismatch.bin", "ok/x.bin", 124),
      at("five.bin", "redirect/5/ok/x.bin"),
      at("six.bin", "redirect/6/ok/x.bin"),
      at("gone.bin", "missing/x.bin"),
  };
  h_.set_catalog({first, second});

  RunResult r = h_.run({"setup", "model", "--check-urls"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "ok: first ok.bin\n"
            "ok: first plus.bin\n"
            "unreachable: first letters.bin (no content-length in response)\n"
            "unreachable: first negative.bin (no content-length in response)\n"
            "unreachable: first empty.bin (no content-length in response)\n"
            "unreachable: first none.bin (no content-length in response)\n"
            "size-mismatch: second mismatch.bin (pinned size is 124 bytes, origin reported 123)\n"
            "ok: second five.bin\n"
            "unreachable: second six.bin (request failed: Maximum (5) redirects followed)\n"
            "unreachable: second gone.bin (request failed: The requested URL returned error: "
            "404)\n");
  // 7 of 10: four pins with no usable length, one size mismatch, one chain of six redirects and
  // one 404. ok.bin, plus.bin and five.bin are the three that pass.
  EXPECT_EQ(r.err, "kestrune: 7 of 10 pinned catalog URLs failed\n");
  // Each request, redirect hops included, is a HEAD, so checking never downloads a body.
  for (const std::string& line : hub_->log()) EXPECT_TRUE(line.starts_with("HEAD ")) << line;
}

// Expects the model to be named "tiny" although the row's id is left unset. The url field is the
// pin's URL exactly as at() built it, and a "detail" field appears only on the failing entry.
TEST_F(CheckUrlsTest, JsonReportCarriesTheAddressAsked) {
  Row row;
  row.files = {at("ok.bin", "ok/x.bin"), at("none.bin", "head-nolength/x.bin")};
  h_.set_catalog({row});
  RunResult r = h_.run({"setup", "model", "--check-urls", "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "[\n"
            "  {\n"
            "    \"model\": \"tiny\",\n"
            "    \"asset\": \"ok.bin\",\n"
            "    \"url\": \"" +
                hub_->url("ok/x.bin") +
                "\",\n"
                "    \"status\": \"ok\"\n"
                "  },\n"
                "  {\n"
                "    \"model\": \"tiny\",\n"
                "    \"asset\": \"none.bin\",\n"
                "    \"url\": \"" +
                hub_->url("head-nolength/x.bin") +
                "\",\n"
                "    \"status\": \"unreachable\",\n"
                "    \"detail\": \"no content-length in response\"\n"
                "  }\n"
                "]\n");
  EXPECT_EQ(r.err, "kestrune: 1 of 2 pinned catalog URLs failed\n");
}

TEST_F(CheckUrlsTest, APrefixReplacesTheOriginWithOrWithoutItsSlash) {
  Row row;
  row.files = {
      Pin{"x.bin", "https://hub.invalid/ok/x.bin?download=true", 123, std::string(64, 'a')}};
  h_.set_catalog({row});
  const std::string origin = hub_->url("");  // ends with "/"
  // The first prefix ends in "/" and the second drops it; both must join to origin +
  // "ok/x.bin?download=true", with a single slash and the query kept.
  for (const std::string& prefix : {origin, origin.substr(0, origin.size() - 1)}) {
    RunResult r = h_.run({"setup", "model", "--check-urls", "--json", "--url-prefix", prefix});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"url\": \"" + origin + "ok/x.bin?download=true\""), std::string::npos)
        << r.out;
  }
  // Both runs reached the local hub with the query intact, so the prefix fully replaced the
  // hub.invalid origin.
  EXPECT_EQ(hub_->log(), (std::vector<std::string>{"HEAD /ok/x.bin?download=true",
                                                   "HEAD /ok/x.bin?download=true"}));
}

// Once stdout's read end is closed, writing the report fails with EPIPE. The program must exit 1
// with its own message rather than end by a signal.
TEST_F(CheckUrlsTest, AClosedStandardOutputIsReported) {
  Row row;
  row.files = {at("ok.bin", "ok/x.bin")};
  h_.set_catalog({row});
  Result<process::Child> child =
      process::Child::start(h_.command({"setup", "model", "--check-urls"}));
  ASSERT_TRUE(child.has_value());
  // Drops this process's read end of the child's stdout, so the pipe has no reader left.
  child->stdout_pipe().reset();
  std::string err;
  (void)read_until(child->stderr_pipe().get(), err, std::string(1, '\0'),
                   std::chrono::milliseconds(10000));
  Result<std::optional<process::ExitStatus>> ended =
      child->wait_for(std::chrono::milliseconds(20000));
  // Both layers must hold a value: the wait itself worked, and the child ended within 20 s.
  ASSERT_TRUE(ended.has_value() && ended->has_value());
  EXPECT_EQ((*ended)->describe(), "exit status: 1");
  EXPECT_EQ(err, "kestrune: write url check report: Broken pipe (os error 32)\n");
}

}  // namespace
}  // namespace kestrune::testing
