// The daemon's lines: a client's request line, the synthesis worker's reply line and the worker's
// configuration. An accepted request or reply is written back as a line read to the same record.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "protocol/lines.hpp"
#include "protocol/protocol.hpp"
#include "request_service/process_worker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto request = protocol::read_request(text)) {
    // A speed beyond a float reads as infinite, which no line can carry; the daemon refuses
    // such a request before anything else sees it.
    const auto* say = std::get_if<protocol::Command::Say>(&request->command.value);
    auto line = request->to_json();
    if (line && !(say && !std::isfinite(say->speed))) {
      auto again = protocol::Request::from_json(*line);
      if (!again) __builtin_trap();
      auto rewritten = again->to_json();
      if (!rewritten || *rewritten != *line) __builtin_trap();
    }
  }
  if (auto reply = protocol::Response::from_json(text)) {
    auto line = reply->to_json();
    if (line) {
      auto again = protocol::Response::from_json(*line);
      if (!again) __builtin_trap();
      auto rewritten = again->to_json();
      if (!rewritten || *rewritten != *line) __builtin_trap();
    }
  }
  (void)request_service::WorkerConfig::from_json_text(text);
  return 0;
}
