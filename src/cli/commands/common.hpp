#pragma once
// What the client commands share: printing to standard output, numbering requests, and reading
// the device inventory.
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "config/paths.hpp"
#include "protocol/protocol.hpp"

namespace kestrune::cli {

// The whole text on standard output.
Result<void> print(const std::string& text);
// The value as indented JSON with sorted keys, and a newline.
Result<void> print_pretty(const json::Value& value);

// A request of the current protocol with a fresh id.
protocol::Request make_request(protocol::Command command);

// Sends `request` and prints the reply; fails with "daemon is not running" when none answers.
Result<void> send_to_daemon(const paths::AppPaths& paths, const protocol::Request& request);

// The "devices" entries of an inventory (none when it has no such array).
const json::Value::Array& devices_of(const json::Value& inventory);

}  // namespace kestrune::cli
