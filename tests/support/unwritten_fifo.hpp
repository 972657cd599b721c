#pragma once
// A FIFO nobody writes to, for readers that must refuse one rather than wait for a writer. Should
// a reader open it anyway, and so block in open(2), a writer comes once `bound` has passed and
// goes again at once: the reader then sees end of file and the test fails instead of hanging.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace kestrune::testing {

class UnwrittenFifo {
 public:
  explicit UnwrittenFifo(std::string path,
                         std::chrono::milliseconds bound = std::chrono::milliseconds(5000))
      : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path_);
    releaser_ = std::thread([this, bound] {
      const auto due = std::chrono::steady_clock::now() + bound;
      while (!done_) {
        if (std::chrono::steady_clock::now() >= due) {
          // Fails with ENXIO while no reader has it open: nothing to release then.
          const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0) ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~UnwrittenFifo() {
    done_ = true;
    releaser_.join();
    ::unlink(path_.c_str());
  }
  UnwrittenFifo(const UnwrittenFifo&) = delete;
  UnwrittenFifo& operator=(const UnwrittenFifo&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::atomic<bool> done_{false};
  std::thread releaser_;
};

}  // namespace kestrune::testing
