#pragma once
// The program's HTTPS client, a thin layer over libcurl. Every request is HTTPS from the first
// address to the last redirect, certificates and host names are always verified (against the
// system's authorities plus those in KESTRUNE_EXTRA_CA_FILE), and nothing turns that off.
//
// Errors: a transport failure or an HTTP status of 400 and above is an error carrying curl's own
// description, tagged with kind kTransport so that callers can put their context over it. An
// error returned by one of our callbacks (the body sink, the cancellation check) ends the transfer
// and comes back unchanged, never as curl's "failed writing" or "aborted by callback". Before
// anything is asked, an extra CA file that is not an ordinary file of at most kExtraCaMaxBytes
// fails with "read extra CA file <path>: …", and an option the loaded libcurl refuses (a library
// older than ours) with "libcurl refused option CURLOPT_…: <libcurl's text>"; both are kTransport.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kestrune::https {

// The kind() of errors that come from the transfer itself (network, TLS, HTTP status).
inline constexpr std::string_view kTransport = "https-transport";
// The environment variable naming a PEM file of extra certificate authorities.
inline constexpr std::string_view kExtraCaVariable = "KESTRUNE_EXTRA_CA_FILE";
// The largest such file read: certificate bundles are well under 1 MiB.
inline constexpr std::uint64_t kExtraCaMaxBytes = 16ull * 1024 * 1024;

struct Agent {
  std::chrono::milliseconds connect_timeout{10000};
  // A transfer that receives nothing for this long fails (curl's low-speed limit).
  std::optional<std::chrono::milliseconds> read_timeout;
  // The whole request, redirects included.
  std::optional<std::chrono::milliseconds> overall_timeout;
  long max_redirects = 5;
  // Asked about once a second while a transfer runs, and before each chunk of a body; an error
  // ends the transfer and becomes its result.
  std::function<Result<void>()> check = {};
};

// Header names lower-cased; of repeated headers the last one stays. Only the final response's.
using Headers = std::map<std::string, std::string>;

struct HeadResponse {
  long status = 0;
  Headers headers;
};

// Takes one header line of a response as it arrived (line end included) into `head`: a status
// line ("HTTP/...") starts afresh, "Name: value" sets the lower-cased, trimmed name. Whether the
// line was a status line.
bool take_header_line(std::string_view line, HeadResponse& head);

// GET `url`, handing the body to `sink` chunk by chunk (at most 128 KiB each).
Result<void> get(const Agent& agent, const std::string& url,
                 const std::function<Result<void>(std::string_view chunk)>& sink);

// HEAD `url`; the final response's status and headers. A response that arrived but whose framing
// curl refused (for example a negative or empty content-length) is returned with that header
// left out rather than as an error.
Result<HeadResponse> head(const Agent& agent, const std::string& url);

}  // namespace kestrune::https
