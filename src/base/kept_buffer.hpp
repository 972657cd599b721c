#pragma once
// Large buffers a long-lived process keeps from one request to the next. A buffer whose pages
// are already mapped is refilled at the cost of the copy alone, while a fresh one of a few
// megabytes faults every page in again. What is kept is capped, so that one very long request
// does not pin its memory for the rest of the process's life.
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace kestrune {

// The most a kept buffer may hold between requests: 16 MiB, 95 s of 44.1 kHz float samples.
inline constexpr std::size_t kKeptBufferBytes = std::size_t{16} << 20;

// Empties `buffer` and, when its capacity is over the cap, gives its memory back.
template <class T>
void trim_kept(std::vector<T>& buffer, std::size_t cap_bytes = kKeptBufferBytes) {
  buffer.clear();
  if (buffer.capacity() > cap_bytes / sizeof(T)) std::vector<T>().swap(buffer);
}

// One buffer lent to one caller at a time; a caller that finds it lent out gets a fresh one.
// Releasing the pool releases what it keeps.
template <class T>
class KeptBuffer {
 public:
  explicit KeptBuffer(std::size_t cap_bytes = kKeptBufferBytes) : cap_bytes_(cap_bytes) {}

  // The kept buffer, empty, with whatever capacity it has kept.
  std::vector<T> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(kept_, {});
  }
  // Keeps `buffer` for the next caller, emptied and within the cap.
  void give_back(std::vector<T> buffer) {
    trim_kept(buffer, cap_bytes_);
    std::lock_guard lock(mutex_);
    if (buffer.capacity() > kept_.capacity()) kept_ = std::move(buffer);
  }
  // The kept buffer for one scope: given back when the lease ends, however the scope is left.
  class Lease {
   public:
    explicit Lease(KeptBuffer& pool) : pool_(pool), buffer_(pool.take()) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { pool_.give_back(std::move(buffer_)); }
    std::vector<T>& operator*() { return buffer_; }
    std::vector<T>* operator->() { return &buffer_; }

   private:
    KeptBuffer& pool_;
    std::vector<T> buffer_;
  };
  Lease lend() { return Lease(*this); }

  // The capacity kept now, in elements.
  std::size_t kept_capacity() const {
    std::lock_guard lock(mutex_);
    return kept_.capacity();
  }

 private:
  std::size_t cap_bytes_;
  mutable std::mutex mutex_;
  std::vector<T> kept_;
};

}  // namespace kestrune
