/*
 * Shared machinery for the installation tests. `certificate_dir` makes TLS certificates once per
 * process with a shell script. `Hub` starts a Python HTTP(S) server whose root directory, request
 * log and port are files in its own temporary directory. `InstallHome` writes a JSON catalog for
 * the test binary, points it there through environment variables and runs that binary with the
 * home's environment, either to completion or as a background command. The remaining helpers make
 * pins and deterministic bytes, inspect the data directory after a run, and read a pipe with a
 * deadline.
 */
#include "e2e/setup/install_support.hpp"

#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "base/json.hpp"
#include "base/sha256.hpp"

namespace kestrune::testing {

namespace fs = std::filesystem;

// The function-local statics run the script once per process; later calls return the same path, or
// the failure reason cached from that first attempt. `why_not` may be null.
const std::string* certificate_dir(std::string* why_not) {
  static TempDir dir;
  static std::string reason;
  static const bool made = [] {
    // A fixed PATH makes the script find openssl in the standard system locations, whatever the
    // test process's PATH is.
    RunResult r = run_program({"/bin/sh", fakes_dir() + "/hub/make_certs.sh", dir.path()},
                              {"PATH=/usr/local/bin:/usr/bin:/bin"});
    if (r.status != 0) reason = "openssl could not make the hub's certificates: " + r.err;
    return r.status == 0;
  }();
  if (!made) {
    if (why_not != nullptr) *why_not = reason;
    return nullptr;
  }
  // The `TempDir` is static, so the returned pointer stays valid until the program exits.
  return &dir.path();
}

// Throws when TLS is wanted but certificates could not be made; a plain hub needs none.
Hub::Hub(const std::string& cert, bool plain, int http_port) : plain_(plain) {
  const std::string* certs = certificate_dir();
  if (certs == nullptr && !plain) throw std::runtime_error("no certificates for the hub");
  fs::create_directories(dir_ / "root");
  process::Command cmd("/usr/bin/python3",
                       {fakes_dir() + "/hub/hub.py", "--root", dir_ / "root", "--log", dir_ / "log",
                        "--port-file", dir_ / "port", "--http-port", std::to_string(http_port)});
  if (plain) {
    cmd.args.push_back("--plain");
  } else {
    cmd.args.insert(cmd.args.end(), {"--cert", *certs + "/" + cert + ".pem", "--key",
                                     *certs + "/" + cert + ".key"});
  }
  // Null stdin and its own process group detach the server from the test's terminal and group.
  cmd.in = process::Stdio::Null;
  cmd.own_process_group = true;
  Result<process::Child> child = process::Child::start(cmd);
  if (!child) throw std::runtime_error("hub: " + child.error().render());
  child_ = std::move(*child);
  // Waits up to 400 × 25 ms = 10 s for the server to write its port file, then reads the port as a
  // decimal number.
  for (int i = 0; i < 400 && !exists(dir_ / "port"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (!exists(dir_ / "port")) throw std::runtime_error("hub did not start");
  port_ = std::stoi(read_file(dir_ / "port"));
}

std::string Hub::url(const std::string& path) const {
  return std::string(plain_ ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_) + "/" +
         path;
}

// Writes into the served root directory; `name` may contain subdirectories.
void Hub::put(const std::string& name, const std::string& bytes) const {
  write_file(dir_ / ("root/" + name), bytes);
}

// Splits the request log on newlines. A trailing newline adds no empty last entry, but empty lines
// in the middle are kept.
std::vector<std::string> Hub::log() const {
  std::vector<std::string> lines;
  const std::string text = read_file(dir_ / "log");
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Size and hex SHA-256 are taken from the bytes themselves, so a pin always matches the content it
// was made from.
Pin pin(const std::string& path, const std::string& bytes, const std::string& url) {
  return Pin{path, url, bytes.size(), sha256::hex_digest(bytes).value()};
}

// A 32-bit xorshift generator (shifts 13, 17, 5) seeded by XOR with a fixed constant; each step
// emits the low byte, so equal length and seed always give equal bytes.
std::string bytes_of(std::size_t length, unsigned seed) {
  std::string out(length, '\0');
  std::uint32_t x = 2463534242u ^ seed;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

// Each instance has its own catalog path in its home. The CA file is exported only when
// certificates exist, so TLS to the hub can be trusted.
InstallHome::InstallHome() : catalog_path_(home.root() + "/catalog.json") {
  home.env["KESTRUNE_TEST_CATALOG"] = catalog_path_;
  if (const std::string* certs = certificate_dir())
    home.env["KESTRUNE_EXTRA_CA_FILE"] = *certs + "/ca.pem";
}

// Rewrites the whole catalog on every call, so the last call wins. Fields the tests never vary get
// fixed values, and `model_file` is the first pin's path, or empty when there are no pins.
void InstallHome::set_catalog(const std::vector<Row>& rows) {
  json::Value list = json::Value::array();
  for (const Row& r : rows) {
    json::Value voices = json::Value::array();
    for (const auto& [id, name] : r.voices) {
      voices.push_back(json::Value::object({{"id", id}, {"name", name}}));
    }
    json::Value files = json::Value::array();
    for (const Pin& p : r.files) {
      files.push_back(json::Value::object(
          {{"path", p.path}, {"url", p.url}, {"size", p.size}, {"sha256", p.sha256}}));
    }
    list.push_back(json::Value::object({
        {"id", r.id},
        {"backend", "audiocpp"},
        {"family", "supertonic"},
        {"name", r.id},
        {"description", "a test model"},
        {"license", r.license},
        {"license_url", r.license_url},
        {"license_status", r.license_status},
        {"downloadable", r.downloadable},
        {"requires_acceptance", r.requires_acceptance},
        {"source_revision", r.source_revision},
        {"artifact_source", "https://127.0.0.1:9/test/artifacts"},
        {"artifact_revision", "artifact-rev"},
        {"original_model_source", "https://127.0.0.1:9/test/original"},
        {"original_model_revision", "original-rev"},
        {"license_file", r.license_file},
        {"license_sha256", r.license_sha256},
        {"model_file", r.files.empty() ? std::string() : r.files.front().path},
        {"duration_predictor", ""},
        {"text_encoder", ""},
        {"vector_estimator", ""},
        {"vocoder", ""},
        {"tts_json", ""},
        {"unicode_indexer", ""},
        {"voice_style", ""},
        {"language", "en"},
        {"steps", r.steps},
        {"voices", std::move(voices)},
        {"openvino_capable", false},
        {"npu_capable", false},
        {"files", std::move(files)},
    }));
  }
  write_file(catalog_path_, *json::write_pretty(list));
}

std::string test_catalog_binary() { return build_dir() + "/tests/kestrune-test-catalog"; }

// The binary is always argv[0]; the child sees only the home's environment.
RunResult InstallHome::run(const std::vector<std::string>& args, const RunOptions& opts) const {
  std::vector<std::string> argv{test_catalog_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, home.envp(), opts);
}

// `env_clear` keeps the test process's own environment out, so the background run sees exactly the
// variables a `run` would.
process::Command InstallHome::command(const std::vector<std::string>& args) const {
  process::Command cmd(test_catalog_binary(), args);
  cmd.env_clear = true;
  for (const auto& [k, v] : home.env) cmd.env[k] = v;
  cmd.in = process::Stdio::Null;
  cmd.out = process::Stdio::Pipe;
  cmd.err = process::Stdio::Pipe;
  cmd.own_process_group = true;
  cmd.hooks.push_back(default_stop_signals);
  return cmd;
}

// Missing data directories or iteration errors end the walk quietly and yield whatever was found
// so far, possibly nothing.
std::vector<std::string> InstallHome::leftovers() const {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(data_dir(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find(".part-") != std::string::npos || name.find(".install-") != std::string::npos ||
        name.find(".old-") != std::string::npos)
      found.push_back(it->path().string());
  }
  return found;
}

// Only regular files are kept, keyed by their path relative to `dir`; a missing directory gives an
// empty map.
std::map<std::string, std::string> InstallHome::snapshot(const std::string& dir) const {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file())
      files[fs::relative(it->path(), dir).string()] = read_file(it->path().string());
  }
  return files;
}

bool read_until(int fd, std::string& out, const std::string& needle,
                std::chrono::milliseconds limit) {
  // The remaining time is recomputed on each pass, so a poll that times out or is interrupted
  // loops back and ends at the deadline.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // End of file or a read error ends the wait early; the result still reports whether the needle
    // had already arrived.
    if (n <= 0) return out.find(needle) != std::string::npos;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace kestrune::testing
