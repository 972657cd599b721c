#include "request_service/client.hpp"

#include <unistd.h>

#include "base/fd.hpp"
#include "base/text.hpp"
#include "protocol/lines.hpp"
#include "request_service/socket.hpp"

namespace kestrune::request_service {

namespace {

// Everything up to and including the first newline, or to the end of the stream; as text.
Result<std::string> read_reply_line(int fd) {
  std::string line = TRY(protocol::read_line(protocol::fd_source(fd)));
  if (!text::is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
  return line;
}

}  // namespace

Result<std::optional<protocol::Response>> try_send_request(const std::string& socket_path,
                                                           const protocol::Request& request) {
  std::optional<Fd> connection = TRY(connect_daemon(socket_path));
  if (!connection) return std::optional<protocol::Response>{};
  std::string encoded = TRY(request.to_json());
  encoded += '\n';
  Result<void> sent = send_all(connection->get(), encoded);
  std::string line;
  if (!sent) {
    // A daemon that refuses at admission ("busy") answers and closes before it reads anything,
    // so our write can fail while its reply is already waiting for us; that reply says more
    // than the broken pipe does.
    Result<std::string> waiting = read_reply_line(connection->get());
    if (!waiting || waiting->empty()) return fail(std::move(sent.error()));
    line = std::move(*waiting);
  } else {
    line = TRY(read_reply_line(connection->get()));
  }
  auto response = protocol::Response::from_json(line);
  if (!response) return fail(std::move(response.error()).context("decode daemon response"));
  return std::optional<protocol::Response>(std::move(*response));
}

Result<void> print_response(protocol::Response response) {
  if (const auto* error = response.result.get<protocol::ResultPayload::Error>()) {
    return fail(error->code + ": " + error->message);
  }
  std::string pretty = TRY(response.result.to_pretty());
  pretty += '\n';
  TRY(write_all(STDOUT_FILENO, pretty));
  return {};
}

}  // namespace kestrune::request_service
