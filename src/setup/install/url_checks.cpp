/*
 * Checks, without downloading anything, that each pinned file of the catalog is still offered at
 * its pinned size, and formats the results. check_urls walks the rows and their files in order and
 * calls check_one for each file. check_one sends one HEAD request to the address checked_url gives
 * and classifies the reply by its content-length. Request failures become "unreachable" records
 * with a detail instead of errors. url_check_report renders the records as text lines or a JSON
 * array, and print_url_checks writes that report to standard output.
 */
#include "setup/install/url_checks.hpp"

#include <unistd.h>

#include "base/fd.hpp"
#include "base/json.hpp"

namespace kestrune::setup::model {

namespace {

// Ten seconds to connect, thirty seconds overall and at most five redirects.
https::Agent default_agent() {
  https::Agent agent;
  agent.connect_timeout = std::chrono::milliseconds(10000);
  agent.overall_timeout = std::chrono::milliseconds(30000);
  agent.max_redirects = 5;
  return agent;
}

UrlCheck check_one(const catalog::ModelSpec& model, const catalog::ModelFile& pin,
                   const std::optional<std::string>& prefix, const https::Agent& agent) {
  // Each record starts as "unreachable" with no detail. A reply without a usable content-length
  // keeps that status, and only a length equal to the pin becomes "ok".
  UrlCheck check{model.id, pin.path, checked_url(pin.url, prefix), "unreachable", std::nullopt};
  Result<https::HeadResponse> response = https::head(agent, check.url);
  if (!response) {
    check.detail = "request failed: " + response.error().render();
    return check;
  }
  // The header is looked up under the lowercase key "content-length".
  const auto header = response->headers.find("content-length");
  const std::optional<std::uint64_t> length =
      header == response->headers.end() ? std::nullopt : parse_content_length(header->second);
  if (!length) {
    check.detail = "no content-length in response";
  } else if (*length == pin.size) {
    check.status = "ok";
  } else {
    check.status = "size-mismatch";
    check.detail = "pinned size is " + std::to_string(pin.size) + " bytes, origin reported " +
                   std::to_string(*length);
  }
  return check;
}

}  // namespace

std::string checked_url(const std::string& pinned, const std::optional<std::string>& prefix) {
  if (!prefix) return pinned;
  std::string_view rest;
  if (pinned.starts_with("https://")) {
    rest = std::string_view(pinned).substr(8);
  } else if (pinned.starts_with("http://")) {
    rest = std::string_view(pinned).substr(7);
  } else {
    return pinned;
  }
  const size_t slash = rest.find('/');
  const std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  std::string url = *prefix;
  if (!url.ends_with('/')) url += '/';
  return url + std::string(path);
}

// Accepts only digits after one optional "+", so spaces, signs inside the number and "" give
// nothing. A value above 2^64 − 1 also gives nothing instead of wrapping: "+123" gives 123, while
// "18446744073709551616" gives nothing.
std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(n, std::uint64_t{10}, &n) ||
        __builtin_add_overflow(n, static_cast<std::uint64_t>(c - '0'), &n))
      return std::nullopt;
  }
  return n;
}

std::vector<UrlCheck> check_urls(const std::vector<catalog::ModelSpec>& rows,
                                 const std::optional<std::string>& prefix,
                                 const https::Agent& agent) {
  std::vector<UrlCheck> checks;
  for (const catalog::ModelSpec& model : rows) {
    for (const catalog::ModelFile& pin : model.files)
      checks.push_back(check_one(model, pin, prefix, agent));
  }
  return checks;
}

std::vector<UrlCheck> check_urls(const std::optional<std::string>& prefix) {
  return check_urls(catalog::models(), prefix, default_agent());
}

// The JSON form adds "detail" only when it is set and ends with a newline. The text form leaves
// out the URL and prints one line per record, as "status: model asset (detail)".
Result<std::string> url_check_report(const std::vector<UrlCheck>& checks, bool json) {
  if (json) {
    json::Value list = json::Value::array();
    for (const UrlCheck& c : checks) {
      json::Value record = json::Value::object(
          {{"model", c.model}, {"asset", c.asset}, {"url", c.url}, {"status", c.status}});
      if (c.detail) record.add("detail", *c.detail);
      list.push_back(std::move(record));
    }
    std::string text = TRY(json::write_pretty(list));
    return text + "\n";
  }
  std::string text;
  for (const UrlCheck& c : checks) {
    text += c.status + ": " + c.model + " " + c.asset;
    if (c.detail) text += " (" + *c.detail + ")";
    text += "\n";
  }
  return text;
}

Result<void> print_url_checks(const std::vector<UrlCheck>& checks, bool json) {
  const std::string text = TRY(url_check_report(checks, json), "write url check report");
  TRY(write_all(STDOUT_FILENO, text), "write url check report");
  return {};
}

}  // namespace kestrune::setup::model
