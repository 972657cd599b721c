// The bounded reader that every file from outside passes through: whatever the bytes, the limit
// and the size the file claimed, it returns the bytes whole or refuses them naming the limit.
// The first byte is the limit, the second picks the size hint; the rest is the file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/regular_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune;
  if (size < 2) return 0;
  static const int fd = ::memfd_create("regular_file_fuzz", MFD_CLOEXEC);
  if (fd < 0) __builtin_trap();
  const std::uint64_t limit = data[0] == 255 ? kUnlimitedBytes : data[0];
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::uint64_t hints[] = {0, body.size(), body.size() / 2, body.size() * 3 + 1};
  const std::uint64_t hint = hints[data[1] % 4];
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, body.data(), body.size(), 0) != static_cast<ssize_t>(body.size()) ||
      ::lseek(fd, 0, SEEK_SET) != 0)
    __builtin_trap();

  const Result<std::string> read = read_limited(fd, limit, hint);
  if (body.size() <= limit) {
    if (!read || *read != body) __builtin_trap();
  } else if (read || read.error().render() != "larger than " + std::to_string(limit) + " bytes") {
    __builtin_trap();
  }
  return 0;
}
