#include "base/regular_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

namespace kestrune {
namespace {

Error too_large(std::uint64_t max_bytes) {
  return Error(fmt::format("larger than {} bytes", max_bytes));
}

bool acceptable(const struct stat& status, const FileRules& rules) {
  return S_ISREG(status.st_mode) || (rules.fifo_allowed && S_ISFIFO(status.st_mode));
}

// The first buffer: the whole file when its size is known, one read's worth otherwise; never
// more than one byte past the limit (that byte is how an overlong file shows itself).
std::size_t first_capacity(std::uint64_t max_bytes, std::uint64_t size_hint) {
  const std::uint64_t wanted = size_hint != 0 ? size_hint + 1 : 64 * 1024;
  const std::uint64_t past_limit = max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1;
  return static_cast<std::size_t>(std::min({wanted, past_limit, std::uint64_t{SIZE_MAX / 2}}));
}

}  // namespace

Result<OpenedFile> open_regular(const std::string& path, const FileRules& rules) {
  struct stat first {};
  const int rc = rules.follow_links ? ::stat(path.c_str(), &first) : ::lstat(path.c_str(), &first);
  if (rc != 0) return fail(Error::last_os());
  if (!acceptable(first, rules)) return fail(std::string(kNotRegularFile));

  // O_NONBLOCK keeps open(2) from waiting on a FIFO or device swapped in after the look above. A
  // FIFO the user named is opened as asked, waiting for its writer.
  const bool fifo = S_ISFIFO(first.st_mode);
  const int flags = O_RDONLY | (rules.follow_links ? 0 : O_NOFOLLOW) | (fifo ? 0 : O_NONBLOCK);
  OpenedFile out;
  out.fd = TRY(Fd::open(path, flags));
  if (::fstat(out.fd.get(), &out.status) != 0) return fail(Error::last_os());
  if (!acceptable(out.status, rules)) return fail(std::string(kNotRegularFile));
  if (S_ISREG(out.status.st_mode) &&
      static_cast<std::uint64_t>(out.status.st_size) > rules.max_bytes)
    return fail(too_large(rules.max_bytes));
  if (!fifo) TRY(set_nonblocking(out.fd.get(), false));
  return out;
}

Result<std::string> read_regular(const std::string& path, const FileRules& rules) {
  OpenedFile file = TRY(open_regular(path, rules));
  const std::uint64_t size =
      S_ISREG(file.status.st_mode) ? static_cast<std::uint64_t>(file.status.st_size) : 0;
  return read_limited(file.fd.get(), rules.max_bytes, size);
}

Result<std::string> read_limited(int fd, std::uint64_t max_bytes, std::uint64_t size_hint) {
  try {
    std::string out(first_capacity(max_bytes, size_hint), '\0');
    std::size_t used = 0;
    for (;;) {
      if (used == out.size()) {
        if (used > max_bytes) return fail(too_large(max_bytes));
        out.resize(first_capacity(max_bytes, std::uint64_t{used} * 2));
      }
      const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(Error::last_os());
      }
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
      if (used > max_bytes) return fail(too_large(max_bytes));
    }
    out.resize(used);
    return out;
  } catch (const std::bad_alloc&) {
    return fail(Error::os(ENOMEM));
  } catch (const std::length_error&) {
    return fail(Error::os(ENOMEM));
  }
}

}  // namespace kestrune
