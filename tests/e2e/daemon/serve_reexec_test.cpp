// `say` starts itself again with the loader path that a backend loading native code in-process
// needs, and only for such a backend.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "serve_fixture.hpp"
#include "support/fifo.hpp"

namespace kestrune::testing {
namespace {

// The value of `name` in a /proc/<pid>/environ text.
std::optional<std::string> environ_entry(const std::string& environment, const std::string& name) {
  std::size_t start = 0;
  while (start < environment.size()) {
    std::size_t end = environment.find('\0', start);
    if (end == std::string::npos) end = environment.size();
    const std::string entry = environment.substr(start, end - start);
    if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
    start = end + 1;
  }
  return std::nullopt;
}

class SayReexec : public ServeTest {
 protected:
  void write_backend(const std::string& kind, const std::string& library_dir) {
    write_file(home_->config_file(),
               "[backend]\nkind = \"" + kind + "\"\nruntime = \"openvino\"\n" +
                   "device = \"cpu\"\nlibrary_dirs = [\"" + library_dir + "\"]\n");
  }
};

TEST_F(SayReexec, MissingConfiguredDirectoriesStopItBeforeAnythingElse) {
  write_backend("supertonic", "/nonexistent/kestrune-libs");
  const RunResult r = kestrune({"say", "Hi"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "kestrune: configured native library directories do not exist: "
            "/nonexistent/kestrune-libs\n");
}

// A stand-in daemon that answers one say request and notes the environment of the client process
// that sent it, found through the connection's peer credentials.
TEST_F(SayReexec, TheSecondStartCarriesTheLoaderPathAndTheGuard) {
  const std::string libs = home_->root() + "/libs";
  std::filesystem::create_directories(libs);
  write_backend("supertonic", libs);
  ::mkdir(home_->runtime_dir().c_str(), 0700);
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);

  std::string environment;
  std::thread server([&] {
    Fd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ucred peer{};
    socklen_t size = sizeof peer;
    ::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size);
    environment = read_file("/proc/" + std::to_string(peer.pid) + "/environ");
    const auto request = nlohmann::json::parse(read_line(client.get()).value_or("null"));
    const nlohmann::ordered_json reply = {
        {"protocol", 1},        {"id", request["id"]},    {"type", "synthesis"},
        {"output", "x.wav"},    {"sample_rate", 44100},   {"samples", 1},
        {"audio_seconds", 0.0}, {"load_milliseconds", 0}, {"synthesis_milliseconds", 0}};
    send_all(client.get(), reply.dump() + "\n");
  });
  const RunResult r = kestrune({"say", "--no-play", "Hi"});
  server.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(environ_entry(environment, "KESTRUNE_LIBRARY_PATH_READY"), std::nullopt);
  EXPECT_EQ(environ_entry(environment, "KESTRUNE_LIBRARY_PATH_READY"), "1");
  const auto loader = environ_entry(environment, "LD_LIBRARY_PATH");
  ASSERT_TRUE(loader);
  EXPECT_TRUE(loader->starts_with(std::filesystem::canonical(libs).string())) << *loader;
  ::unlink(socket().c_str());
}

// The second start works from the configuration the first one read: a FIFO given with --config
// is not read again.
TEST_F(SayReexec, TheSecondStartTakesTheConfigurationTheFirstRead) {
  const std::string libs = home_->root() + "/libs";
  std::filesystem::create_directories(libs);
  const std::string fifo = home_->root() + "/settings.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  RunResult r;
  {
    FifoWriter writer(fifo,
                      "[backend]\nkind = \"supertonic\"\nruntime = \"openvino\"\n"
                      "device = \"cpu\"\nlibrary_dirs = [\"" +
                          libs +
                          "\"]\n"
                          "[daemon]\nmax_text_bytes = 3\n");
    RunOptions bounded;
    bounded.timeout_seconds = 30;
    r = kestrune({"--config", fifo, "say", "--no-play", "Hello"}, bounded);
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kestrune: text exceeds 3 bytes\n");
}

TEST_F(SayReexec, AudioCppNeverStartsAgain) {
  // The stand-in home is configured for audio.cpp; the in-process say runs once and succeeds.
  home_->env["KESTRUNE_LIBRARY_PATH_READY"] = "1";
  const RunResult r = kestrune({"say", "--no-play", "Hi"});
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
}  // namespace kestrune::testing
