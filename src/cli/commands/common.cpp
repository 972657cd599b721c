/*
 * Helpers the client commands share. print writes the whole text to standard output, and
 * print_pretty sends sorted-key JSON through it. make_request stamps a command with the protocol
 * version and a fresh id. send_to_daemon sends a request over the daemon socket and prints the
 * reply. devices_of reads an inventory's device list.
 */
#include "cli/commands/common.hpp"

#include <unistd.h>

#include <optional>

#include "base/fd.hpp"
#include "request_service/client.hpp"
#include "request_service/jobs.hpp"

namespace kestrune::cli {

Result<void> print(const std::string& text) {
  TRY(write_all(STDOUT_FILENO, text));
  return {};
}

Result<void> print_pretty(const json::Value& value) {
  std::string text = TRY(json::write_pretty(value, json::Order::SortedKeys));
  return print(text + "\n");
}

protocol::Request make_request(protocol::Command command) {
  return protocol::Request{protocol::kProtocolVersion, request_service::fresh_id(),
                           std::move(command)};
}

Result<void> send_to_daemon(const paths::AppPaths& paths, const protocol::Request& request) {
  std::optional<protocol::Response> reply =
      TRY(request_service::try_send_request(paths.socket(), request));
  // An empty reply means no daemon answered. A transport error is different and is passed on by
  // TRY.
  if (!reply) return fail("daemon is not running");
  return request_service::print_response(*reply);
}

const json::Value::Array& devices_of(const json::Value& inventory) {
  // The static empty array lets devices_of return a reference that stays valid in every case.
  static const json::Value::Array none;
  const json::Value* devices = inventory.find("devices");
  return devices != nullptr && devices->is_array() ? devices->items() : none;
}

}  // namespace kestrune::cli
