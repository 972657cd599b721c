#include "config/config_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "base/fd.hpp"

namespace kestrune::config {
namespace {

thread_local ReadOnce* current_read = nullptr;

// The name the handed-over memory file carries, as /proc shows its descriptor.
constexpr std::string_view kHandoffName = "kestrune-config";

// Whether `fd` is a memory file we made for the hand-over: a variable naming any other
// descriptor (standard input, say) is not ours to read.
bool is_handoff_file(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char target[64] = {};
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 && std::string_view(target, static_cast<std::size_t>(n))
                      .starts_with("/memfd:" + std::string(kHandoffName));
}

}  // namespace

ReadOnce::ReadOnce(std::string path, StopCheck stop)
    : path_(std::move(path)), stop_(stop), previous_(current_read) {
  current_read = this;
}

ReadOnce::~ReadOnce() { current_read = previous_; }

Result<std::string> read_config_file(const std::string& path) {
  ReadOnce* once = current_read;
  if (once == nullptr || once->path_ != path) return read_regular(path, kConfigFileRules);
  if (!once->contents_) {
    FileRules rules = kConfigFileRules;
    rules.stop = once->stop_;
    Result<std::string> read = read_regular(path, rules);
    if (!read) {
      // Only "missing" is an answer to keep; any other failure ends the command anyway.
      if (read.error().os_error() != ENOENT) return read;
      once->contents_.emplace();
    } else {
      once->contents_.emplace(std::move(*read));
    }
  }
  if (!*once->contents_) return fail(Error::os(ENOENT));
  return **once->contents_;
}

void config_file_written(const std::string& path, std::optional<std::string> contents) {
  if (current_read != nullptr && current_read->path_ == path)
    current_read->contents_.emplace(std::move(contents));
}

void config_file_replaced(const std::string& path) {
  if (current_read != nullptr && current_read->path_ == path) current_read->contents_.reset();
}

Result<std::optional<std::string>> hand_over_config_file(const std::string& path) {
  ReadOnce* once = current_read;
  if (once == nullptr || once->path_ != path || !once->contents_ || !*once->contents_)
    return std::optional<std::string>();
  const std::string& bytes = **once->contents_;
  Fd file(::memfd_create(std::string(kHandoffName).c_str(), MFD_CLOEXEC));
  if (!file) return fail_os("hand over config " + path);
  TRY(write_all(file.get(), bytes), "hand over config " + path);
  // Left open across the exec that follows, on purpose: the new image reads and closes it.
  if (::fcntl(file.get(), F_SETFD, 0) != 0) return fail_os("hand over config " + path);
  return std::optional<std::string>(std::to_string(file.release()));
}

Result<void> take_over_config_file(ReadOnce& once) {
  const char* value = std::getenv(std::string(kConfigHandoffVar).c_str());
  if (value == nullptr) return {};
  const std::string text = value;
  ::unsetenv(std::string(kConfigHandoffVar).c_str());
  int number = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size() || number < 0 ||
      !is_handoff_file(number))
    return {};
  const Fd file(number);
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return fail_os("read config " + once.path_);
  std::string bytes = TRY(read_limited(file.get(), kConfigFileLimit), "read config " + once.path_);
  once.contents_.emplace(std::move(bytes));
  return {};
}

}  // namespace kestrune::config
