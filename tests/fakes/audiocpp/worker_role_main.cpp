// Runs only the audio.cpp worker role (`__audiocpp-worker --spec SPEC`), for tests that start a
// worker from a test binary, whose own image cannot play that role.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "backends/audio_cpp/worker.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 4 || std::strcmp(argv[1], "__audiocpp-worker") != 0 ||
      std::strcmp(argv[2], "--spec") != 0) {
    std::fputs("usage: kestrune-audiocpp-worker __audiocpp-worker --spec SPEC\n", stderr);
    return 2;
  }
  auto done = kestrune::audio_cpp::run_worker(argv[3]);
  if (!done) {
    std::fprintf(stderr, "kestrune: %s\n", done.error().render().c_str());
    return 1;
  }
  return 0;
}
