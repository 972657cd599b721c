#pragma once
// The daemon protocol: a request carrying a command, and a reply carrying a result. Each travels
// as one compact JSON object on one line, between the client and the daemon and between the
// daemon and its synthesis worker. The command's (or result's) members stand flat beside
// "protocol" and "id", tagged by "type".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/json.hpp"
#include "config/voice.hpp"

namespace kestrune::protocol {

// Every writer puts this version; read_request refuses any other.
inline constexpr std::uint32_t kProtocolVersion = 1;
// The longest line anyone accepts, its line feed included: 1 MiB of text and 16 KiB for the
// JSON around it.
inline constexpr std::size_t kMaxRequestBytes = 1'064'960;

// The alternatives of a command (defined first so that they are complete types).
struct CommandSay {
  std::string text;
  float speed = 1.0f;
  voices::VoiceSelection voice;
  std::optional<std::string> output;  // none: the default output chosen by request handling
  bool no_play = false;
  bool operator==(const CommandSay&) const = default;
};

struct CommandCancel {
  std::optional<std::string> request_id;  // none: only the active request
  bool operator==(const CommandCancel&) const = default;
};

struct CommandStatus {
  bool operator==(const CommandStatus&) const = default;
};

struct CommandShutdown {
  bool operator==(const CommandShutdown&) const = default;
};

struct Command {
  using Say = CommandSay;
  using Cancel = CommandCancel;
  using Status = CommandStatus;
  using Shutdown = CommandShutdown;
  using Variant = std::variant<Say, Cancel, Status, Shutdown>;

  Variant value;

  Command() = default;
  template <typename T>
  requires std::constructible_from<Variant, T&&> Command(T&& v) : value(std::forward<T>(v)) {}

  // The "type" word: "say", "cancel", "status", "shutdown".
  std::string_view type() const;
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const Command&) const = default;
};

struct Request {
  std::uint32_t protocol = kProtocolVersion;
  std::string id;
  Command command;

  // One request line (without or with its line end); the reader's errors carry their position.
  static Result<Request> from_json(std::string_view text);
  // Compact, in declared order, without a line end.
  Result<std::string> to_json() const;
  bool operator==(const Request&) const = default;
};

// The alternatives of a result.
struct ResultSynthesis {
  std::string output;
  std::int32_t sample_rate = 0;
  std::uint64_t samples = 0;
  double audio_seconds = 0.0;
  std::uint64_t load_milliseconds = 0;
  std::uint64_t synthesis_milliseconds = 0;
  bool operator==(const ResultSynthesis&) const = default;
};

struct ResultStatus {
  bool running = false;
  std::uint32_t pid = 0;
  std::string model;
  std::string language;  // left out of the written form when empty
  std::int32_t sample_rate = 0;
  json::Value backend;  // free values: objects keep their keys sorted
  json::Value audio;
  bool operator==(const ResultStatus&) const = default;
};

struct ResultCancelled {
  std::optional<std::string> request_id;
  std::uint64_t count = 0;
  bool operator==(const ResultCancelled&) const = default;
};

struct ResultShutdown {
  bool operator==(const ResultShutdown&) const = default;
};

struct ResultError {
  std::string code;
  std::string message;
  bool operator==(const ResultError&) const = default;
};

struct ResultPayload {
  using Synthesis = ResultSynthesis;
  using Status = ResultStatus;
  using Cancelled = ResultCancelled;
  using Shutdown = ResultShutdown;
  using Error = ResultError;
  using Variant = std::variant<Synthesis, Status, Cancelled, Shutdown, Error>;

  Variant value;

  ResultPayload() = default;
  template <typename T>
  requires std::constructible_from<Variant, T&&> ResultPayload(T&& v) : value(std::forward<T>(v)) {}

  // The "type" word: "synthesis", "status", "cancelled", "shutdown", "error".
  std::string_view type() const;
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&value);
  }

  // The result alone ("type" and its members), pretty with two-space indentation.
  Result<std::string> to_pretty() const;
  // The result as a generic JSON object, keys in ascending byte order.
  json::Value to_value() const;
  bool operator==(const ResultPayload&) const = default;
};

struct Response {
  std::uint32_t protocol = kProtocolVersion;
  std::string id;
  ResultPayload result;

  // The error reply most failure paths send. With an error value only its outermost message is
  // used: the chain beneath it is not the peer's business.
  static Response error(std::string_view id, std::string_view code, std::string_view message);
  static Response error(std::string_view id, std::string_view code, const kestrune::Error& error);

  // One reply line; "protocol" and "id" are not checked against anything.
  static Result<Response> from_json(std::string_view text);
  // Compact, in declared order, without a line end.
  Result<std::string> to_json() const;
  bool operator==(const Response&) const = default;
};

}  // namespace kestrune::protocol
