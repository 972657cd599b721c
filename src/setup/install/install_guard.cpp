#include "setup/install/install_guard.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <csignal>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "base/regular_file.hpp"

namespace kestrune::setup::install_guard {

namespace fs = std::filesystem;

namespace {

// The shared signal state: the idle flag is the condition of two handlers, registered at the
// first acquisition and kept for the life of the process, that let SIGINT and SIGTERM terminate
// us whenever no guard lives.
struct SignalState {
  std::mutex mutex;
  int users = 0;
  signal_flags::Flag idle;
  signal_flags::Registration on_interrupt;
  signal_flags::Registration on_terminate;
};

SignalState& signal_state() {
  static SignalState* state = new SignalState();  // never destroyed: handlers outlive main
  return *state;
}

// The cancellation flag of the guard most recently acquired on this thread.
thread_local signal_flags::Flag current_cancel;
// The flags of the interrupt scope most recently entered on this thread.
thread_local InterruptFlags current_interrupt;

constexpr std::string_view kInterruptedPrefix = "setup interrupted by ";

std::string interrupted_text(int sig) {
  return std::string(kInterruptedPrefix) + (sig == SIGINT ? "SIGINT" : "SIGTERM");
}

Result<void> enter_signal_scope() {
  SignalState& s = signal_state();
  std::lock_guard lock(s.mutex);
  if (!s.idle) {
    signal_flags::Flag idle = signal_flags::make_flag(false);
    signal_flags::Registration on_interrupt = TRY(signal_flags::default_while(SIGINT, idle));
    signal_flags::Registration on_terminate = TRY(signal_flags::default_while(SIGTERM, idle));
    s.on_interrupt = std::move(on_interrupt);
    s.on_terminate = std::move(on_terminate);
    s.idle = std::move(idle);
  }
  s.idle->store(false);
  ++s.users;
  return {};
}

void leave_signal_scope() {
  SignalState& s = signal_state();
  std::lock_guard lock(s.mutex);
  if (--s.users == 0) s.idle->store(true);
}

Result<void> make_directories(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::os(ec.value()));
  return {};
}

Result<dev_t> device_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(Error::last_os());
  return st.st_dev;
}

// need + reserve, or the overflow error.
Result<std::uint64_t> with_reserve(std::uint64_t need) {
  if (need > UINT64_MAX - kReserveBytes) return fail(std::string(kSizeOverflow));
  return need + kReserveBytes;
}

Result<void> require_space(const fs::path& dir, std::uint64_t need, const SpaceProbes& probes) {
  const std::uint64_t available = TRY(probes.available(dir));
  const std::uint64_t required = TRY(with_reserve(need));
  if (required > available) {
    return fail("insufficient disk space at " + dir.string() + ": need " +
                std::to_string(required) +
                " additional bytes (including 16 MiB metadata reserve), have " +
                std::to_string(available) + "; active model retained");
  }
  return {};
}

}  // namespace

bool valid_model_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<InstallGuard> InstallGuard::acquire(const fs::path& data_dir, std::string_view id) {
  if (!valid_model_id(id)) return fail("invalid model profile ID");
  const fs::path locks = data_dir / "models" / ".locks";
  TRY(make_directories(locks));
  const fs::path lock_path = locks / (std::string(id) + ".lock");
  Fd lock = TRY(Fd::open(lock_path.string(), O_RDWR | O_CREAT | O_NOFOLLOW, 0666));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
    return fail(Error::os(std::string(kBusy), errno));

  InstallGuard guard;
  guard.live_ = true;
  guard.lock_ = std::move(lock);
  // On failure from here the guard's release undoes everything above. The handlers come before
  // the guard counts as a user of the signal state, so a signal in between is never dropped: it
  // cancels, and while the process is idle it also ends it.
  signal_flags::Flag cancel = signal_flags::make_flag(false);
  guard.on_interrupt_ = TRY(signal_flags::set_on(SIGINT, cancel));
  guard.on_terminate_ = TRY(signal_flags::set_on(SIGTERM, cancel));
  TRY(enter_signal_scope());
  guard.in_scope_ = true;
  guard.previous_cancel_ = std::exchange(current_cancel, std::move(cancel));
  return guard;
}

InstallGuard::InstallGuard(InstallGuard&& o) noexcept
    : live_(std::exchange(o.live_, false)),
      in_scope_(std::exchange(o.in_scope_, false)),
      lock_(std::move(o.lock_)),
      on_interrupt_(std::move(o.on_interrupt_)),
      on_terminate_(std::move(o.on_terminate_)),
      previous_cancel_(std::move(o.previous_cancel_)),
      staging_(std::exchange(o.staging_, std::nullopt)) {}

void InstallGuard::release() {
  if (!live_) return;
  live_ = false;
  if (staging_) {
    std::error_code ignored;
    fs::remove_all(*staging_, ignored);
    staging_.reset();
  }
  // The reverse of acquire: the signal state goes idle while the handlers are still there, so a
  // signal in between ends the process rather than being dropped.
  if (in_scope_) {
    in_scope_ = false;
    current_cancel = std::move(previous_cancel_);
    leave_signal_scope();
  }
  on_interrupt_.reset();
  on_terminate_.reset();
  lock_.reset();
}

Result<void> check_cancelled() {
  if (current_cancel && current_cancel->load(std::memory_order_relaxed))
    return fail(std::string(kCancelled));
  return {};
}

Result<InterruptScope> InterruptScope::enter() {
  InterruptScope scope;
  scope.live_ = true;
  scope.flags_ = {signal_flags::make_flag(false), signal_flags::make_flag(false),
                  std::make_shared<std::atomic<int>>(0)};
  // On failure from here the scope's release undoes everything above. The handlers come before
  // the scope counts as a user of the signal state, so a signal in between is recorded (and
  // while the process is idle it also ends it), never dropped.
  scope.on_interrupt_ = TRY(signal_flags::set_on(SIGINT, scope.flags_.interrupt));
  scope.on_terminate_ = TRY(signal_flags::set_on(SIGTERM, scope.flags_.terminate));
  TRY(enter_signal_scope());
  scope.in_scope_ = true;
  scope.previous_ = std::exchange(current_interrupt, scope.flags_);
  return scope;
}

InterruptScope::InterruptScope(InterruptScope&& o) noexcept
    : live_(std::exchange(o.live_, false)),
      in_scope_(std::exchange(o.in_scope_, false)),
      flags_(std::move(o.flags_)),
      on_interrupt_(std::move(o.on_interrupt_)),
      on_terminate_(std::move(o.on_terminate_)),
      previous_(std::move(o.previous_)) {}

void InterruptScope::end_if_interrupted(const Error* error) {
  const int sig = flags_.arrived();
  if (sig == 0) return;
  if (error != nullptr) {
    const std::string text = error->render();
    if (!text.starts_with(kInterruptedPrefix))
      (void)write_all(STDERR_FILENO, "kestrune: " + text + "\n");
  }
  signal_flags::die_by(sig);
}

void InterruptScope::release() {
  if (!live_) return;
  live_ = false;
  // The reverse of enter: the signal state goes idle while the handlers are still there, so a
  // signal in between is recorded and ends the process.
  if (in_scope_) {
    in_scope_ = false;
    current_interrupt = std::move(previous_);
    leave_signal_scope();
  }
  on_interrupt_.reset();
  on_terminate_.reset();
  // A signal that arrived after the scope's last look (after end_if_interrupted, or on the way
  // out) is handed on to whatever takes it now: the enclosing scope, or the default action.
  if (const int sig = flags_.arrived(); sig != 0) ::raise(sig);
}

int InterruptFlags::arrived() const {
  if (!noticed || !interrupt || !terminate) return 0;
  if (const int sig = noticed->load(); sig != 0) return sig;
  int sig = 0;
  if (interrupt->load(std::memory_order_relaxed)) {
    sig = SIGINT;
  } else if (terminate->load(std::memory_order_relaxed)) {
    sig = SIGTERM;
  }
  if (sig != 0) noticed->store(sig);
  return sig;
}

bool interrupted() { return current_interrupt.arrived() != 0; }

Result<void> check_interrupted() {
  if (const int sig = current_interrupt.arrived(); sig != 0) return fail(interrupted_text(sig));
  return {};
}

Result<std::uint64_t> available_bytes(const fs::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0)
    return fail(Error::os("check installation disk space", errno));
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(st.f_bavail),
                             static_cast<std::uint64_t>(st.f_frsize), &bytes))
    return fail("filesystem free-space overflow");
  return bytes;
}

SpaceProbes SpaceProbes::system() { return SpaceProbes{device_of, available_bytes}; }

Result<void> preflight(const fs::path& models_dir, const fs::path& download_dir,
                       std::uint64_t total, std::uint64_t download, const SpaceProbes& probes) {
  TRY(make_directories(download_dir));
  const dev_t models_device = TRY(probes.device(models_dir));
  const dev_t download_device = TRY(probes.device(download_dir));
  const bool shared = models_device == download_device;
  std::uint64_t need = total;
  if (shared && __builtin_add_overflow(total, download, &need))
    return fail(std::string(kSizeOverflow));
  TRY(require_space(models_dir, need, probes));
  if (!shared && download != 0) TRY(require_space(download_dir, download, probes));
  return check_cancelled();
}

Result<void> copy(const fs::path& source, const fs::path& destination) {
  // The source may be the user's own (--source): a link is followed, but a FIFO or a device is
  // refused rather than waited on or read without end.
  const OpenedFile opened = TRY(open_regular(source.string(), FileRules::user(kUnlimitedBytes)));
  const Fd& in = opened.fd;
  Fd out = TRY(Fd::open(destination.string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
  std::vector<char> buffer(kChunkBytes);
  for (;;) {
    TRY(check_cancelled());
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    if (n == 0) break;
    TRY(write_all(out.get(), std::string_view(buffer.data(), static_cast<size_t>(n))));
  }
  if (::fsync(out.get()) != 0) return fail(Error::last_os());
  return {};
}

}  // namespace kestrune::setup::install_guard
