#include "base/sha256.hpp"

// Types and constants only: libcrypto itself is opened when the first hasher is made.
#include <openssl/evp.h>
#include <unistd.h>

#include <array>

#include "base/fd.hpp"
#include "base/lazy_library.hpp"
#include "base/regular_file.hpp"

namespace kestrune::sha256 {

namespace {

constexpr std::string_view kLibcrypto = "libcrypto.so.3";

struct Crypto {
#define KESTRUNE_CRYPTO_ENTRY(name) decltype(&::name) name = nullptr;
#include "base/sha256_entries.inc"
#undef KESTRUNE_CRYPTO_ENTRY
};

Result<void> look_up(const DynLib& lib, Crypto& crypto) {
#define KESTRUNE_CRYPTO_ENTRY(name) KESTRUNE_LOOK_UP_ENTRY(lib, crypto, name)
#include "base/sha256_entries.inc"
#undef KESTRUNE_CRYPTO_ENTRY
  return {};
}

}  // namespace

struct Hasher::State {
  const Crypto* crypto = nullptr;
  EVP_MD_CTX* ctx = nullptr;
  ~State() {
    if (ctx != nullptr) crypto->EVP_MD_CTX_free(ctx);
  }
};

Hasher::Hasher(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<Hasher> Hasher::create() {
  auto state = std::make_unique<State>();
  state->crypto = TRY(lazy_library::entries<Crypto>(kLibcrypto, look_up));
  const Crypto& crypto = *state->crypto;
  // Either call fails only when the library cannot allocate or has no SHA-256 at all; the
  // operation that wanted a digest then fails, naming the call.
  state->ctx = crypto.EVP_MD_CTX_new();
  if (state->ctx == nullptr) return fail(std::string(kSetUpFailed) + ": EVP_MD_CTX_new failed");
  if (crypto.EVP_DigestInit_ex(state->ctx, crypto.EVP_sha256(), nullptr) != 1)
    return fail(std::string(kSetUpFailed) + ": EVP_DigestInit_ex failed");
  return Hasher(std::move(state));
}

Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(const void* data, std::size_t size) {
  if (size != 0) state_->crypto->EVP_DigestUpdate(state_->ctx, data, size);
}

std::string Hasher::finish_hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  state_->crypto->EVP_DigestFinal_ex(state_->ctx, digest.data(), &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

Result<std::string> hex_digest(std::string_view bytes) {
  Hasher hasher = TRY(Hasher::create());
  hasher.update(bytes);
  return hasher.finish_hex();
}

Result<std::string> file_hex_digest(const std::filesystem::path& path) {
  // A link is followed; a FIFO or a device is refused rather than waited on or read for ever.
  OpenedFile file =
      TRY(open_regular(path.string(), FileRules::user(kUnlimitedBytes)), "open " + path.string());
  Hasher hasher = TRY(Hasher::create());
  std::array<char, 1 << 16> buffer;
  for (;;) {
    ssize_t n = ::read(file.fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_os("read " + path.string());
    }
    if (n == 0) break;
    hasher.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return hasher.finish_hex();
}

bool is_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace kestrune::sha256
