#include "base/sha256.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/harness.hpp"
#include "support/library_substitute.hpp"
#include "support/fifo.hpp"

namespace kestrune::sha256 {
namespace {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(hex_digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, StreamingEqualsOneShot) {
  std::string text(200000, 'x');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 31);
  Hasher h = Hasher::create().value();
  for (std::size_t at = 0; at < text.size(); at += 4097)
    h.update(std::string_view(text).substr(at, 4097));
  EXPECT_EQ(h.finish_hex(), hex_digest(text).value());
}

TEST(Sha256, FileDigest) {
  testing::TempDir dir;
  testing::write_file(dir / "f", "abc");
  EXPECT_EQ(file_hex_digest(dir / "f"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Result<std::string> missing = file_hex_digest(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().outermost(), "open " + dir / "missing");
}

// A link is followed; a FIFO or a device is refused with the reader's message, never waited on
// or read without end.
TEST(Sha256, FileDigestTakesOnlyARegularFile) {
  testing::TempDir dir;
  testing::write_file(dir / "f", "abc");
  std::filesystem::create_symlink(dir / "f", dir / "link");
  EXPECT_EQ(file_hex_digest(dir / "link"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  testing::UnwrittenFifo fifo(dir / "fifo");
  for (const std::string& path : {fifo.path(), std::string("/dev/null"), dir.path()}) {
    Result<std::string> r = file_hex_digest(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().render(), "open " + path + ": not a regular file");
  }
}

TEST(Sha256, HexDigestShape) {
  EXPECT_TRUE(is_hex_digest(hex_digest("").value()));
  EXPECT_FALSE(is_hex_digest(std::string(63, 'a')));
  EXPECT_FALSE(is_hex_digest(std::string(64, 'A')));
  EXPECT_FALSE(is_hex_digest(std::string(63, 'a') + "g"));
}

// Without libcrypto every way of hashing fails and names the library; once it can be loaded
// again, hashing works as before.
TEST(Sha256, WithoutLibcryptoHashingFailsNamingIt) {
  testing::TempDir dir;
  testing::write_file(dir / "f", "abc");
  struct Case {
    const char* substitute;
    std::string prefix;  // the message starts with this ...
    std::string suffix;  // ... and ends with this
  };
  const std::vector<Case> cases = {
      {testing::kAbsentLibrary, "cannot load libcrypto.so.3: libkestrune-absent.so.1: ",
       "cannot open shared object file: No such file or directory"},
      // A library that opens but is not libcrypto: the first entry point is missing.
      {"libm.so.6", "cannot load libcrypto.so.3: ", "undefined symbol: EVP_MD_CTX_new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.substitute);
    testing::LibrarySubstitute absent("libcrypto.so.3", c.substitute);
    const auto message = [](const auto& r) { return r ? "(hashed)" : r.error().render(); };
    for (const std::string& m : {message(Hasher::create()), message(hex_digest("abc")),
                                 message(file_hex_digest(dir / "f"))}) {
      EXPECT_TRUE(m.starts_with(c.prefix)) << m;
      EXPECT_TRUE(m.ends_with(c.suffix)) << m;
    }
  }
  EXPECT_EQ(hex_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A libcrypto that cannot set up SHA-256 fails whatever wanted a digest, naming the call, where
// it used to abort the process.
TEST(Sha256, ALibraryThatCannotSetUpSha256FailsNamingTheCall) {
  testing::TempDir dir;
  testing::write_file(dir / "f", "abc");
  testing::LibrarySubstitute stand_in(
      "libcrypto.so.3", testing::fakes_build_dir() + "/loaded_libs/libkestrune-fake-crypto.so");
  for (const char* call : {"EVP_MD_CTX_new", "EVP_DigestInit_ex"}) {
    SCOPED_TRACE(call);
    ::setenv("FAKE_CRYPTO_FAIL", call, 1);
    const std::string expected = std::string("cannot set up SHA-256: ") + call + " failed";
    const auto message = [](const auto& r) { return r ? "(hashed)" : r.error().render(); };
    EXPECT_EQ(message(Hasher::create()), expected);
    EXPECT_EQ(message(hex_digest("abc")), expected);
    EXPECT_EQ(message(file_hex_digest(dir / "f")), expected);
  }
  ::unsetenv("FAKE_CRYPTO_FAIL");
}

}  // namespace
}  // namespace kestrune::sha256
