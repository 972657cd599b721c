#include "base/regular_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>

#include "base/wait.hpp"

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

// Reads `fd` to its end under the limit. `when_empty` is asked whenever the descriptor has
// nothing yet (EAGAIN): its error ends the read, its success reads again.
template <typename WhenEmpty>
Result<std::string> read_to_end(int fd, std::uint64_t max_bytes, std::uint64_t size_hint,
                                WhenEmpty&& when_empty) {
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
        if (errno == EAGAIN) {
          TRY(when_empty());
          continue;
        }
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

// Reads an accepted FIFO, opened non-blocking. Its writer may come late, or never: every wait
// lets the stop signals through (they are blocked everywhere else, so one that arrives between
// the check and the wait is not lost), and the caller's check is asked before each wait.
Result<std::string> read_fifo(int fd, const FileRules& rules) {
  const BlockedSignals blocked({SIGINT, SIGTERM});
  auto wait = [&]() -> Result<void> {
    for (;;) {
      // A wait that found data returns with the signal still blocked; let it reach its handler
      // before the check looks at what the handler records.
      blocked.let_pending_through();
      if (rules.stop != nullptr) TRY(rules.stop());
      // Readable, or hung up by its last writer. A FIFO opened before any writer reports no
      // hang-up until one has come, so this never mistakes "no writer yet" for the end.
      pollfd p{fd, POLLIN, 0};
      if (TRY(wait_events({&p, 1}, std::chrono::nanoseconds(-1), blocked.wait_mask())) > 0)
        return {};
    }
  };
  TRY(wait());
  return read_to_end(fd, rules.max_bytes, 0, wait);
}

}  // namespace

Result<OpenedFile> open_regular(const std::string& path, const FileRules& rules) {
  struct stat first {};
  const int rc = rules.follow_links ? ::stat(path.c_str(), &first) : ::lstat(path.c_str(), &first);
  if (rc != 0) return fail(Error::last_os());
  if (!acceptable(first, rules)) return fail(std::string(kNotRegularFile));

  // O_NONBLOCK keeps open(2) from waiting: on a FIFO for its writer, on a FIFO or device swapped
  // in after the look above.
  const int flags = O_RDONLY | O_NONBLOCK | (rules.follow_links ? 0 : O_NOFOLLOW);
  OpenedFile out;
  out.fd = TRY(Fd::open(path, flags));
  if (::fstat(out.fd.get(), &out.status) != 0) return fail(Error::last_os());
  if (!acceptable(out.status, rules)) return fail(std::string(kNotRegularFile));
  if (S_ISFIFO(out.status.st_mode)) return out;
  if (static_cast<std::uint64_t>(out.status.st_size) > rules.max_bytes)
    return fail(too_large(rules.max_bytes));
  TRY(set_nonblocking(out.fd.get(), false));
  return out;
}

Result<std::string> read_regular(const std::string& path, const FileRules& rules) {
  const OpenedFile file = TRY(open_regular(path, rules));
  return read_opened(file, rules);
}

Result<std::string> read_opened(const OpenedFile& file, const FileRules& rules) {
  if (S_ISFIFO(file.status.st_mode)) return read_fifo(file.fd.get(), rules);
  return read_limited(file.fd.get(), rules.max_bytes,
                      static_cast<std::uint64_t>(file.status.st_size));
}

Result<std::string> read_limited(int fd, std::uint64_t max_bytes, std::uint64_t size_hint) {
  return read_to_end(fd, max_bytes, size_hint,
                     []() -> Result<void> { return fail(Error::os(EAGAIN)); });
}

}  // namespace kestrune
