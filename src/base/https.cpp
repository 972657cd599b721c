#include "base/https.hpp"

// Types and constants only: libcurl, and libssl for extra authorities, are opened when the first
// request begins.
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "base/fd.hpp"
#include "base/lazy_library.hpp"
#include "base/regular_file.hpp"
#include "base/text.hpp"

namespace kestrune::https {

namespace {

constexpr long kBufferSize = 131072;

constexpr std::string_view kLibcurl = "libcurl.so.4";
constexpr std::string_view kLibssl = "libssl.so.3";

struct Curl {
#define KESTRUNE_CURL_ENTRY(name) decltype(&::name) name = nullptr;
#include "base/curl_entries.inc"
#undef KESTRUNE_CURL_ENTRY
};

// Looks up the entry points and initialises the library, once for each library opened (a test
// may open a stand-in in its place).
Result<void> look_up_curl(const DynLib& lib, Curl& curl) {
#define KESTRUNE_CURL_ENTRY(name) KESTRUNE_LOOK_UP_ENTRY(lib, curl, name)
#include "base/curl_entries.inc"
#undef KESTRUNE_CURL_ENTRY
  curl.curl_global_init(CURL_GLOBAL_DEFAULT);
  return {};
}

struct Tls {
#define KESTRUNE_TLS_ENTRY(name) decltype(&::name) name = nullptr;
#include "base/tls_entries.inc"
#undef KESTRUNE_TLS_ENTRY
};

Result<void> look_up_tls(const DynLib& lib, Tls& tls) {
#define KESTRUNE_TLS_ENTRY(name) KESTRUNE_LOOK_UP_ENTRY(lib, tls, name)
#include "base/tls_entries.inc"
#undef KESTRUNE_TLS_ENTRY
  return {};
}

struct X509Free {
  const Tls* tls;
  void operator()(X509* x) const { tls->X509_free(x); }
};
using CertList = std::vector<std::unique_ptr<X509, X509Free>>;

// The extra authorities and the entry points that hand them to the TLS layer.
struct Authorities {
  const Tls* tls = nullptr;
  CertList certs;
};

struct CurlFree {
  const Curl* curl;
  void operator()(CURL* c) const { curl->curl_easy_cleanup(c); }
};

// The extra authorities, read afresh for every request: a file that cannot be read fails the
// request rather than quietly falling back to the system's authorities alone. It is read as a
// user's file: a link is followed, a FIFO or a device is refused (neither may hang or exhaust a
// download), and so is a file larger than any certificate bundle.
Result<Authorities> extra_authorities() {
  const char* path = std::getenv(std::string(kExtraCaVariable).c_str());
  Authorities authorities;
  if (path == nullptr || *path == '\0') return authorities;
  const std::string pem = TRY(read_regular(path, FileRules::user(kExtraCaMaxBytes)),
                              std::string("read extra CA file ") + path);
  const std::string where = std::string(kExtraCaVariable) + " file " + path;
  const Tls& tls = *TRY(lazy_library::entries<Tls>(kLibssl, look_up_tls));
  authorities.tls = &tls;
  BIO* bio = tls.BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return fail("read certificate authorities of " + where);
  while (X509* cert = tls.PEM_read_bio_X509(bio, nullptr, nullptr, nullptr))
    authorities.certs.emplace_back(cert, X509Free{&tls});
  tls.BIO_free(bio);
  if (authorities.certs.empty()) return fail("no PEM certificates in " + where);
  return authorities;
}

extern "C" CURLcode add_authorities(CURL*, void* ssl_ctx, void* user) {
  auto* authorities = static_cast<const Authorities*>(user);
  const Tls& tls = *authorities->tls;
  X509_STORE* store = tls.SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const auto& cert : authorities->certs) {
    // A certificate already in the store (for example a system root repeated in the file) is
    // not an error.
    tls.X509_STORE_add_cert(store, cert.get());
  }
  return CURLE_OK;
}

// What the callbacks share with the request.
struct Transfer {
  const Agent* agent = nullptr;
  const std::function<Result<void>(std::string_view)>* sink = nullptr;
  std::optional<Error> ours;  // the error of one of our callbacks, which ended the transfer
  HeadResponse head;
  bool saw_status = false;
};

extern "C" size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (t->agent->check) {
    if (Result<void> ok = t->agent->check(); !ok) {
      t->ours = std::move(ok.error());
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (t->sink != nullptr) {
    if (Result<void> ok = (*t->sink)(std::string_view(data, bytes)); !ok) {
      t->ours = std::move(ok.error());
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return bytes;
}

extern "C" int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->agent->check) return 0;
  if (Result<void> ok = t->agent->check(); !ok) {
    t->ours = std::move(ok.error());
    return 1;
  }
  return 0;
}

extern "C" size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (take_header_line(std::string_view(data, bytes), t->head)) t->saw_status = true;
  return bytes;
}

bool is_https(std::string_view url) {
  return url.size() >= 8 && text::equals_ignore_ascii_case(url.substr(0, 8), "https://");
}

Error transport_error(const Curl& curl, CURLcode code, const char* detail) {
  std::string text =
      (detail != nullptr && *detail != '\0') ? detail : curl.curl_easy_strerror(code);
  return Error(std::move(text)).with_kind(std::string(kTransport));
}

// An option the loaded libcurl refused is named in the error, so that a library too old for one
// of our settings fails the request instead of quietly going without it.
Result<void> option_set(const Curl& lib, CURLcode code, const char* name) {
  if (code == CURLE_OK) return {};
  return fail(
      Error(std::string("libcurl refused option ") + name + ": " + lib.curl_easy_strerror(code))
          .with_kind(std::string(kTransport)));
}

#define KESTRUNE_SET(option, value) \
  TRY(option_set(lib, lib.curl_easy_setopt(c, option, value), #option))

// Only HTTPS, for the first address and every redirect. The string form needs libcurl 7.85; an
// older library, which does not know it, gets the bitmask form instead.
Result<void> https_only(const Curl& lib, CURL* c) {
  const CURLcode code = lib.curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  if (code == CURLE_UNKNOWN_OPTION) {
    CURL_IGNORE_DEPRECATION(
        KESTRUNE_SET(CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
        KESTRUNE_SET(CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));)
    return {};
  }
  TRY(option_set(lib, code, "CURLOPT_PROTOCOLS_STR"));
  KESTRUNE_SET(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  return {};
}

// Runs one request with our fixed safety settings.
Result<void> perform(const Agent& agent, const std::string& url, Transfer& t, bool head_only) {
  if (!is_https(url))
    return fail(
        Error("refusing a request that is not HTTPS: " + url).with_kind(std::string(kTransport)));
  const Curl& lib = *TRY(lazy_library::entries<Curl>(kLibcurl, look_up_curl));
  Result<Authorities> extra = extra_authorities();
  if (!extra) return fail(std::move(extra.error()).with_kind(std::string(kTransport)));
  const Authorities authorities = std::move(*extra);
  std::unique_ptr<CURL, CurlFree> curl(lib.curl_easy_init(), CurlFree{&lib});
  if (!curl) return fail(Error("cannot start an HTTPS request").with_kind(std::string(kTransport)));
  CURL* c = curl.get();
  char detail[CURL_ERROR_SIZE] = {};
  t.agent = &agent;
  KESTRUNE_SET(CURLOPT_URL, url.c_str());
  KESTRUNE_SET(CURLOPT_ERRORBUFFER, detail);
  KESTRUNE_SET(CURLOPT_NOSIGNAL, 1L);
  TRY(https_only(lib, c));
  KESTRUNE_SET(CURLOPT_FOLLOWLOCATION, 1L);
  KESTRUNE_SET(CURLOPT_MAXREDIRS, agent.max_redirects);
  KESTRUNE_SET(CURLOPT_SSL_VERIFYPEER, 1L);
  KESTRUNE_SET(CURLOPT_SSL_VERIFYHOST, 2L);
  KESTRUNE_SET(CURLOPT_FAILONERROR, 1L);
  KESTRUNE_SET(CURLOPT_BUFFERSIZE, kBufferSize);
  KESTRUNE_SET(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(agent.connect_timeout.count()));
  if (agent.overall_timeout)
    KESTRUNE_SET(CURLOPT_TIMEOUT_MS, static_cast<long>(agent.overall_timeout->count()));
  if (agent.read_timeout) {
    const long seconds =
        std::max<long>(1, static_cast<long>((agent.read_timeout->count() + 999) / 1000));
    KESTRUNE_SET(CURLOPT_LOW_SPEED_LIMIT, 1L);
    KESTRUNE_SET(CURLOPT_LOW_SPEED_TIME, seconds);
  }
  if (!authorities.certs.empty()) {
    KESTRUNE_SET(CURLOPT_SSL_CTX_FUNCTION, add_authorities);
    KESTRUNE_SET(CURLOPT_SSL_CTX_DATA, &authorities);
  }
  KESTRUNE_SET(CURLOPT_WRITEFUNCTION, on_body);
  KESTRUNE_SET(CURLOPT_WRITEDATA, &t);
  KESTRUNE_SET(CURLOPT_HEADERFUNCTION, on_header);
  KESTRUNE_SET(CURLOPT_HEADERDATA, &t);
  KESTRUNE_SET(CURLOPT_NOPROGRESS, 0L);
  KESTRUNE_SET(CURLOPT_XFERINFOFUNCTION, on_progress);
  KESTRUNE_SET(CURLOPT_XFERINFODATA, &t);
  if (head_only) KESTRUNE_SET(CURLOPT_NOBODY, 1L);
  const CURLcode code = lib.curl_easy_perform(c);
  if (t.ours) return fail(std::move(*t.ours));
  if (code == CURLE_OK) return {};
  if (head_only && code == CURLE_WEIRD_SERVER_REPLY && t.saw_status) {
    // curl refuses a content-length it cannot read (negative, empty); the response itself
    // arrived, so report it without that header.
    t.head.headers.erase("content-length");
    return {};
  }
  return fail(transport_error(lib, code, detail));
}

#undef KESTRUNE_SET

}  // namespace

bool take_header_line(std::string_view line, HeadResponse& head) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim status): only the last one counts.
    head = HeadResponse{};
    const size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view code = line.substr(space + 1, 3);
      if (auto n = text::parse_u32(code)) head.status = static_cast<long>(*n);
    }
    return true;
  }
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    head.headers[text::to_ascii_lower(text::trim(line.substr(0, colon)))] =
        std::string(text::trim(line.substr(colon + 1)));
  }
  return false;
}

Result<void> get(const Agent& agent, const std::string& url,
                 const std::function<Result<void>(std::string_view chunk)>& sink) {
  Transfer t;
  t.sink = &sink;
  return perform(agent, url, t, false);
}

Result<HeadResponse> head(const Agent& agent, const std::string& url) {
  Transfer t;
  TRY(perform(agent, url, t, true));
  return std::move(t.head);
}

}  // namespace kestrune::https
