#pragma once
// Opening and reading a file that must be an ordinary file. Whatever stands at the path (a link
// to /dev/zero, a FIFO nobody writes, a socket, a directory, a file of gigabytes), the caller gets
// an error value: never a hang in open(2), never a read without end, never an allocation that
// aborts. The type is checked on the open descriptor, so a file swapped in after a first look is
// caught too. Errors carry no path: the caller's context names the file.
#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace kestrune {

// The message when the path is not an ordinary file (and not an accepted FIFO).
inline constexpr std::string_view kNotRegularFile = "not a regular file";

// No limit on the size: for files streamed piece by piece, or too large to bound sensibly.
inline constexpr std::uint64_t kUnlimitedBytes = std::numeric_limits<std::uint64_t>::max();

// Asked while a reader waits for a FIFO's writer: an error ends the read with that error (the
// caller's own interruption, such as a stop signal its handler recorded); success waits on.
// `base` cannot know what stops its callers, so they pass it in.
using StopCheck = Result<void> (*)();

// What a reader accepts at the path.
struct FileRules {
  // Files of the program's own making are never links: a link at the last component is refused.
  // Files a user points at (configuration, model data) may be links.
  bool follow_links = false;
  // A FIFO is read as the user asked (process substitution), waiting for its writer. Otherwise it
  // is refused like any other file that is not regular.
  bool fifo_allowed = false;
  // The most bytes read before "larger than N bytes".
  std::uint64_t max_bytes = kUnlimitedBytes;
  // For an accepted FIFO: asked before every wait for data, and again as soon as SIGINT or
  // SIGTERM arrives during one. None: only the data (or the signal's default action) ends it.
  StopCheck stop = nullptr;

  // Rules for a file this program wrote itself.
  static constexpr FileRules own(std::uint64_t max_bytes) { return {false, false, max_bytes}; }
  // Rules for a file a user placed or pointed at.
  static constexpr FileRules user(std::uint64_t max_bytes) { return {true, false, max_bytes}; }
};

// An opened file and the status it had when opened.
struct OpenedFile {
  Fd fd;
  struct stat status {};
};

// Opens `path` for reading under `rules`: never blocks in open(2), refuses what is not regular
// with kNotRegularFile, and a regular file already larger than the limit with "larger than N
// bytes". A regular file's descriptor is returned in blocking mode; an accepted FIFO's stays
// non-blocking (read_regular waits for its writer). A path that does not exist keeps its errno
// (ENOENT), so callers can tell "missing" apart.
Result<OpenedFile> open_regular(const std::string& path, const FileRules& rules);

// Reads the whole file at `path` under `rules`. An accepted FIFO is waited for without blocking
// SIGINT and SIGTERM out: they stay blocked while the reader works and are let through only
// inside its waits, and `rules.stop` is asked after each, so a stop that arrives at any moment
// ends the read.
Result<std::string> read_regular(const std::string& path, const FileRules& rules);

// The second half of read_regular, for a caller that must know what it read (a FIFO cannot give
// its bytes a second time): reads the whole of a file open_regular opened under the same rules.
Result<std::string> read_opened(const OpenedFile& file, const FileRules& rules);

// Reads `fd` to its end, failing with "larger than N bytes" as soon as more than `max_bytes`
// arrive, and with an error value (not an exception) when memory runs out. `size_hint` (the
// file's size, 0 when unknown) only lets the buffer be sized once.
Result<std::string> read_limited(int fd, std::uint64_t max_bytes, std::uint64_t size_hint = 0);

}  // namespace kestrune
