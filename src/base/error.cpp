#include "base/error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace kestrune {

Error Error::os(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  Error e(fmt::format("{} (os error {})", text, err));
  e.errno_ = err;
  return e;
}

std::string Error::render() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

}  // namespace kestrune
