// What the playback pause service answers, read from a connection as the program reads it: the
// first byte sets the reply limit, the rest is what the service sent before closing. A line
// comes back only when it ended within the limit, and it grants the pause only when it says so
// in full; any other line is refused with the reply shown.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "wake_pause/wake_pause.hpp"

namespace {

constexpr std::string_view kRefused =
    "Brevask cannot hold playback pause; update Brevask before playing speech: ";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune;
  if (size == 0) return 0;
  wake_pause::PauseLimits limits;
  limits.max_reply = data[0] == 0 ? limits.max_reply : data[0];
  const std::string_view sent(reinterpret_cast<const char*>(data) + 1, size - 1);

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
  ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
  ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
  std::size_t written = 0;
  while (written < sent.size()) {
    const ssize_t n = ::write(ends[1], sent.data() + written, sent.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(ends[1]);
  auto line = wake_pause::read_acknowledgement(ends[0], limits);
  ::close(ends[0]);

  const std::string_view delivered = sent.substr(0, written);
  const std::size_t newline = delivered.find('\n');
  if (!line) {
    const std::string message = line.error().render();
    if (message == "Brevask closed the playback pause connection") {
      if (newline != std::string_view::npos) __builtin_trap();
    } else if (!message.starts_with("Brevask pause response exceeds ")) {
      __builtin_trap();
    } else if (newline != std::string_view::npos && newline <= limits.max_reply) {
      __builtin_trap();
    }
    return 0;
  }
  if (newline == std::string_view::npos || *line != delivered.substr(0, newline) ||
      line->size() > limits.max_reply)
    __builtin_trap();

  const std::string id = "1234-5678";
  auto granted = wake_pause::check_acknowledgement(*line, id);
  auto parsed = json::parse(*line);
  if (granted) {
    if (!parsed || !wake_pause::acknowledges(*parsed, id)) __builtin_trap();
  } else if (parsed && !granted.error().render().starts_with(kRefused)) {
    __builtin_trap();
  }
  return 0;
}
