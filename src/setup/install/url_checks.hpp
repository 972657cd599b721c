#pragma once
// Whether the pinned files of the built-in catalog can still be fetched at their pinned sizes,
// without downloading them: one HEAD request per pinned URL, optionally against a mirror that
// holds the same paths under another origin.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/https.hpp"
#include "catalog/catalog.hpp"

namespace kestrune::setup::model {

struct UrlCheck {
  std::string model;
  std::string asset;
  std::string url;     // the address actually asked
  std::string status;  // "ok", "size-mismatch" or "unreachable"
  std::optional<std::string> detail;
  bool operator==(const UrlCheck&) const = default;
};

// The pinned URL with its origin replaced by `prefix` (when given).
std::string checked_url(const std::string& pinned, const std::optional<std::string>& prefix);

// A content-length value as an unsigned 64-bit count (a leading "+" allowed), or nothing.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// One record per pinned file of every catalog row, in catalog order. Never fails.
std::vector<UrlCheck> check_urls(const std::optional<std::string>& prefix);
// The same over the given rows with the given agent (tests use shorter time-outs).
std::vector<UrlCheck> check_urls(const std::vector<catalog::ModelSpec>& rows,
                                 const std::optional<std::string>& prefix,
                                 const https::Agent& agent);

// Text lines or a pretty JSON array on standard output.
Result<void> print_url_checks(const std::vector<UrlCheck>& checks, bool json);
// The report's bytes.
Result<std::string> url_check_report(const std::vector<UrlCheck>& checks, bool json);

}  // namespace kestrune::setup::model
