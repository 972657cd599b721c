#pragma once
// Stops a serve loop from another thread the way the loop allows it: the stop flag is set, then the
// loop's wake descriptor is made readable, since an idle loop waits without a time limit and would
// not look at the flag before something else happened.
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "base/fd.hpp"
#include "request_service/serve.hpp"

namespace kestrune::testing {

class StopSwitch {
 public:
  StopSwitch() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  // Gives the loop this switch's wake descriptor.
  void attach(request_service::ServeOptions& options) const { options.wake_fd = wake_.get(); }
  const std::atomic<bool>& flag() const { return flag_; }

  // Wakes the loop's wait without stopping it (it makes one more pass).
  void wake() const {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
  void stop() {
    flag_ = true;
    wake();
  }

 private:
  std::atomic<bool> flag_{false};
  Fd wake_;
};

}  // namespace kestrune::testing
