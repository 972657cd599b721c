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
thread_local const std::atomic<bool>* current_stop = nullptr;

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

// The memory file that carries `bytes` to the new image: left open across the exec that follows,
// on purpose (the new image reads and closes it), and only while the new image still finds a
// descriptor free beside it. Closed again on any failure.
Result<Fd> handoff_file(std::string_view bytes) {
  Fd file(::memfd_create(std::string(kHandoffName).c_str(), MFD_CLOEXEC));
  if (!file) return fail(Error::last_os());
  TRY(write_all(file.get(), bytes));
  if (::fcntl(file.get(), F_SETFD, 0) != 0) return fail(Error::last_os());
  if (!descriptor_free_after_exec()) return fail(Error::os(EMFILE));
  return file;
}

}  // namespace

ReadOnce::ReadOnce(std::string path, StopCheck stop)
    : path_(std::move(path)), stop_(stop), previous_(current_read) {
  current_read = this;
}

ReadOnce::~ReadOnce() { current_read = previous_; }

const std::string* ReadOnce::kept_bytes() const {
  struct stat found {};
  if (!kept_ || ::stat(path_.c_str(), &found) != 0 || !S_ISFIFO(found.st_mode) ||
      found.st_dev != kept_->device || found.st_ino != kept_->inode)
    return nullptr;
  return &kept_->bytes;
}

Result<void> ReadOnce::check_stop() {
  if (current_stop != nullptr && current_stop->load(std::memory_order_relaxed))
    return fail(std::string(kConfigReadStopped));
  if (current_read != nullptr && current_read->stop_ != nullptr) return current_read->stop_();
  return {};
}

Result<std::string> read_config_file(const std::string& path) {
  FileRules rules = kConfigFileRules;
  rules.stop = &ReadOnce::check_stop;
  ReadOnce* once = current_read;
  if (once == nullptr || once->path_ != path) return read_regular(path, rules);
  if (once->held_) return *once->held_;
  Result<ReadOnce::Unheld> unheld = once->read_unheld(rules);
  Result<std::string> read =
      unheld ? Result<std::string>(std::move(unheld->bytes)) : fail(std::move(unheld.error()));
  if (once->holding_) {
    once->held_ = read;
    once->held_readable_again_ = unheld && !unheld->from_fifo;
  }
  return read;
}

Result<ReadOnce::Unheld> ReadOnce::read_unheld(const FileRules& rules) {
  if (const std::string* kept = kept_bytes()) return Unheld{*kept, true};
  kept_.reset();
  // Only a FIFO is kept, known by the descriptor read, whatever stood at the path a moment
  // before. Should the path change after the read, the next read looks again anyway.
  const OpenedFile file = TRY(open_regular(path_, rules));
  std::string bytes = TRY(read_opened(file, rules));
  const bool from_fifo = S_ISFIFO(file.status.st_mode);
  if (from_fifo) kept_ = Kept{file.status.st_dev, file.status.st_ino, bytes};
  return Unheld{std::move(bytes), from_fifo};
}

HoldReads::HoldReads(const std::string& path) {
  ReadOnce* once = current_read;
  // Reads held already (a handed-over configuration) stay held after this step.
  if (once == nullptr || once->path_ != path || once->holding_) return;
  once->holding_ = true;
  once_ = once;
}

HoldReads::~HoldReads() {
  if (once_ == nullptr) return;
  once_->holding_ = false;
  once_->held_.reset();
  once_->held_readable_again_ = false;
}

StopReadingOn::StopReadingOn(const std::atomic<bool>& flag) : previous_(current_stop) {
  current_stop = &flag;
}

StopReadingOn::~StopReadingOn() { current_stop = previous_; }

Result<std::optional<std::string>> hand_over_config_file(const std::string& path) {
  const ReadOnce* once = current_read;
  if (once == nullptr || once->path_ != path) return std::optional<std::string>();
  const bool held = once->held_ && *once->held_;
  const std::string* bytes = held ? &**once->held_ : once->kept_bytes();
  if (bytes == nullptr) return std::optional<std::string>();
  Result<Fd> file = handoff_file(*bytes);
  if (file) return std::optional<std::string>(std::to_string(file->release()));
  // The memory file is closed by now. A regular file gives the new image the same bytes, short
  // of a change in between (the one thing the hand-over guards against); a FIFO gives none.
  if (held && once->held_readable_again_) return std::optional<std::string>();
  return fail(std::move(file.error()).context("hand over config " + path));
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
  // What the first image computed its loader path from is this image's configuration, for the
  // whole command: whatever stands at the path now is not looked at.
  once.holding_ = true;
  once.held_.emplace(std::move(bytes));
  once.held_readable_again_ = false;
  return {};
}

void ignore_config_handoff() { ::unsetenv(std::string(kConfigHandoffVar).c_str()); }

}  // namespace kestrune::config
