#pragma once
// What the installation tests share: certificates made with openssl, the hub stand-in, catalogs
// of the test's choosing and kestrune-test-catalog run in a private home.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/child.hpp"
#include "support/harness.hpp"

namespace kestrune::testing {

// The certificate directory made once per test program, or nothing (with the reason in
// `why_not`) when openssl is missing.
const std::string* certificate_dir(std::string* why_not = nullptr);

class Hub {
 public:
  // `cert`: "hub" (trusted, for 127.0.0.1), "wrong" (trusted, another host name) or "stranger"
  // (127.0.0.1, untrusted authority); `plain`: HTTP instead. `http_port` is where /tohttp/ points.
  explicit Hub(const std::string& cert = "hub", bool plain = false, int http_port = 9);
  int port() const { return port_; }
  std::string url(const std::string& path) const;
  void put(const std::string& name, const std::string& bytes) const;
  std::vector<std::string> log() const;

 private:
  TempDir dir_;
  int port_ = 0;
  bool plain_ = false;
  process::Child child_;
};

struct Pin {
  std::string path;
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;
};

struct Row {
  std::string id = "tiny";
  std::string license = "MIT";
  std::string license_url = "https://127.0.0.1:9/licence";
  std::string license_status = "MIT (test weights)";
  std::string license_sha256 = std::string(64, '0');
  std::string license_file = "MODEL-LICENSE";
  bool downloadable = true;
  bool requires_acceptance = false;
  std::string source_revision = "rev-1";
  std::vector<Pin> files;
  std::vector<std::pair<int, std::string>> voices = {{0, "M1"}};
  int steps = 0;
};

// A pin for `bytes` at `url`.
Pin pin(const std::string& path, const std::string& bytes, const std::string& url);
// Deterministic bytes of the given length (differing by `seed`).
std::string bytes_of(std::size_t length, unsigned seed = 1);

// A private home in which kestrune-test-catalog runs with the catalog the test sets.
class InstallHome {
 public:
  InstallHome();
  TempHome home;

  void set_catalog(const std::vector<Row>& rows);
  RunResult run(const std::vector<std::string>& args, const RunOptions& opts = {}) const;
  // The command for running it in the background (standard output and error piped).
  process::Command command(const std::vector<std::string>& args) const;

  std::string data_dir() const { return home.data_dir(); }
  std::string models_dir() const { return home.data_dir() + "/models"; }
  std::string model_dir(const std::string& id = "tiny") const { return models_dir() + "/" + id; }
  std::string cache_dir(const std::string& id = "tiny") const {
    return home.data_dir() + "/downloads/" + id;
  }
  // Temporary files and staging or backup directories anywhere under the data directory.
  std::vector<std::string> leftovers() const;
  // Relative path to contents of every file below `dir` (empty when it does not exist).
  std::map<std::string, std::string> snapshot(const std::string& dir) const;

 private:
  std::string catalog_path_;
};

// The test-only kestrune with a replaceable catalog.
std::string test_catalog_binary();

// Reads from `fd` into `out` until `needle` appears or `limit` passes; true when it appeared.
bool read_until(int fd, std::string& out, const std::string& needle,
                std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

}  // namespace kestrune::testing
