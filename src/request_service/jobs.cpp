/*
 * Implements the pieces the serve loop needs for client connections and jobs: the saturating
 * client line limit, the release of a job's playback child and staged file when the job is
 * destroyed, and best-effort replies that carry the job's request id.
 */
#include "request_service/jobs.hpp"

#include <unistd.h>

#include <cstdio>
#include <limits>

#include "protocol/lines.hpp"
#include "request_service/child_control.hpp"

namespace kestrune::request_service {

std::size_t client_line_limit(std::uint64_t max_text_bytes) {
  // The comparison runs against the maximum minus the envelope, so the addition cannot wrap; a
  // text limit within 16384 of the maximum saturates instead.
  std::uint64_t limit =
      max_text_bytes > std::numeric_limits<std::uint64_t>::max() - kRequestEnvelopeBytes
          ? std::numeric_limits<std::uint64_t>::max()
          : max_text_bytes + kRequestEnvelopeBytes;
  return limit > kMaxRequestLine ? kMaxRequestLine : static_cast<std::size_t>(limit);
}

Job::~Job() {
  if (playback) {
    playback->kill_and_reap();
    playback.reset();
  }
  if (staged) ::unlink(staged->c_str());
}

void Job::reply(protocol::ResultPayload result) {
  protocol::write_response_best_effort(
      stream.get(), protocol::Response{protocol::kProtocolVersion, request.id, std::move(result)});
}

void Job::error(std::string code, std::string message) {
  protocol::write_response_best_effort(
      stream.get(), protocol::Response::error(request.id, std::move(code), std::move(message)));
}

void Job::error(const Error& error) { this->error("runtime", error.outermost()); }

}  // namespace kestrune::request_service
