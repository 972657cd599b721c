#pragma once
// SHA-256 through OpenSSL's EVP interface: a streaming hasher for downloads and installed files,
// and a one-shot helper for texts held in memory. Digests are written as 64 lower-case hex digits.
// libcrypto is opened when the first hasher is made; where it cannot be, making one fails with
// "cannot load libcrypto.so.3: <the loader's text>", and where it cannot set up SHA-256, with
// "cannot set up SHA-256: <the call that failed> failed".
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kestrune::sha256 {

inline constexpr std::string_view kSetUpFailed = "cannot set up SHA-256";

class Hasher {
 public:
  static Result<Hasher> create();
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The digest of everything fed so far in lower-case hex. The hasher is spent afterwards: a new
  // digest needs a new hasher.
  std::string finish_hex();

 private:
  struct State;
  explicit Hasher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The digest of `bytes` in lower-case hex.
Result<std::string> hex_digest(std::string_view bytes);

// The digest of the contents of the file at `path`, read in chunks. A link is followed; what is
// not an ordinary file fails with "open <path>: not a regular file".
Result<std::string> file_hex_digest(const std::filesystem::path& path);

// True when `text` is exactly 64 lower-case hexadecimal digits.
bool is_hex_digest(std::string_view text);

}  // namespace kestrune::sha256
