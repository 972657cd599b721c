#pragma once
// Helpers for tests that hand a program a FIFO: a writer that sends its text once, a rescue that
// frees a reader stuck waiting for a writer, so that such a test ends either way, and a FIFO
// nobody writes to.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace kestrune::testing {

// Writes `text` into the FIFO at `path` once, for the first reader that opens it, then closes
// it. Going away, it releases a writer still waiting for a reader that never came.
class FifoWriter {
 public:
  FifoWriter(std::string path, std::string text)
      : path_(std::move(path)), thread_([this, text = std::move(text)] {
          const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
          if (fd < 0) return;
          (void)!::write(fd, text.data(), text.size());
          ::close(fd);
        }) {}
  ~FifoWriter() {
    const int unblock = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    thread_.join();
    if (unblock >= 0) ::close(unblock);
  }
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;

 private:
  std::string path_;
  std::thread thread_;
};

// After `after`, unless stopped first, opens the FIFO at `path` for writing and closes it again,
// and keeps doing so every 10 ms: a reader of this process stuck in a blocking open(2) or read(2)
// of it gets free (and reads the end), so a test of a reader that must not wait ends even when it
// does. `stop` tells whether a reader was there to be freed.
class FifoRescue {
 public:
  FifoRescue(std::string path, std::chrono::milliseconds after)
      : thread_([this, path = std::move(path), after] {
          std::unique_lock lock(mutex_);
          if (changed_.wait_for(lock, after, [this] { return cancelled_; })) return;
          do {
            // Fails with ENXIO while no reader has it open: nothing to free then.
            const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
              fired_ = true;
              ::close(fd);
            }
          } while (!changed_.wait_for(lock, std::chrono::milliseconds(10),
                                      [this] { return cancelled_; }));
        }) {}
  ~FifoRescue() { stop(); }
  FifoRescue(const FifoRescue&) = delete;
  FifoRescue& operator=(const FifoRescue&) = delete;
  // Ends the rescue; true when it freed a reader.
  bool stop() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool cancelled_ = false;
  bool fired_ = false;
  std::thread thread_;
};

// A FIFO nobody writes to, for readers that must refuse one rather than wait for a writer. Should
// a reader open it anyway, and so block, the rescue frees it once `bound` has passed: the reader
// then sees end of file and the test fails instead of hanging. Removed when it goes away.
class UnwrittenFifo {
 public:
  explicit UnwrittenFifo(std::string path,
                         std::chrono::milliseconds bound = std::chrono::milliseconds(5000))
      : path_(made(std::move(path))), rescue_(path_, bound) {}
  ~UnwrittenFifo() {
    rescue_.stop();
    ::unlink(path_.c_str());
  }
  UnwrittenFifo(const UnwrittenFifo&) = delete;
  UnwrittenFifo& operator=(const UnwrittenFifo&) = delete;

  const std::string& path() const { return path_; }

 private:
  static std::string made(std::string path) {
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path);
    return path;
  }
  std::string path_;
  FifoRescue rescue_;
};

}  // namespace kestrune::testing
