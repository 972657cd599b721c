#pragma once
// The command-line client's side of the daemon protocol: one request and one reply per
// connection.
#include <optional>
#include <string>

#include "base/error.hpp"
#include "protocol/protocol.hpp"

namespace kestrune::request_service {

// Connects to the daemon at `socket_path`, writes `request` as one line and waits, without a
// time-out, for the reply line. Nothing when no daemon listens there (no runtime directory, no
// socket, or a stale one). A reply that does not decode fails with "decode daemon response".
Result<std::optional<protocol::Response>> try_send_request(const std::string& socket_path,
                                                           const protocol::Request& request);

// Prints the result of `response` as pretty JSON and a newline on standard output; an error
// result instead becomes the error "<code>: <message>" and nothing is printed.
Result<void> print_response(protocol::Response response);

}  // namespace kestrune::request_service
