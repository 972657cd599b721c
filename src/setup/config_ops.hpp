#pragma once
// Small operations that the configuration command and the setup flows share: reading a runtime
// name, forgetting the previous runtime's provider settings, checking that the configured
// runtime can run, taking a file's bytes before a change and putting them back, and telling
// whether a person sits at the terminal.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/regular_file.hpp"
#include "config/backend.hpp"
#include "config/config.hpp"
#include "runtime/discovery.hpp"
#include "runtime_inventory/isolated_probe.hpp"

namespace kestrune::setup {

// ASCII case ignored, no trimming; "rocm" is hip. Fails with "backend runtime must be default,
// cuda, vulkan, hip, or openvino".
Result<backend::Runtime> parse_runtime(std::string_view text);

// The device index, the options, the library directories and the three library paths belong to
// one provider; a new runtime starts without them. Kind, runtime, device, threads and fallback
// stay.
void clear_runtime_provider_configuration(backend::BackendConfig& backend);

// What the runtime check reaches outside this process; tests replace both.
struct RuntimeCheckHooks {
  runtime::ProcessInputs inputs = runtime::ProcessInputs::from_process();
  runtime_inventory::ProbeOperation probe;  // empty: the isolated probe
};

// audio.cpp: a provider library must be found (nothing is started). Other kinds: the isolated
// probe must accept the backend table. Saves nothing.
Result<void> validate_runtime_configuration(const config::Config& config,
                                            const std::filesystem::path& config_file,
                                            const RuntimeCheckHooks& hooks = {});

// What stood at a path before a change, so that a rollback puts back that very thing: a link as
// the same link (its target untouched), a regular file with its bytes and permission bits.
struct FileSnapshot {
  enum class Kind {
    Missing,  // nothing stood there
    Regular,  // `bytes` and `mode`
    Link,     // a symbolic link holding `link_target` (`to_fifo`: it led to a FIFO)
    Fifo,     // a FIFO given as the configuration: never read a second time, never restored
  };
  Kind kind = Kind::Missing;
  std::string bytes;
  unsigned mode = 0;  // the permission bits (& 0777) of the file the path resolved to
  std::string link_target;
  bool to_fifo = false;

  static FileSnapshot missing() { return {}; }
  static FileSnapshot regular(std::string bytes, unsigned mode) {
    return {Kind::Regular, std::move(bytes), mode & 0777, {}, false};
  }
  static FileSnapshot link(std::string target, bool to_fifo = false) {
    return {Kind::Link, {}, 0, std::move(target), to_fifo};
  }
  static FileSnapshot fifo() { return {Kind::Fifo, {}, 0, {}, false}; }
  // What stood at the path was read from a FIFO, there or through a link: it cannot come back.
  bool reads_a_fifo() const { return kind == Kind::Fifo || to_fifo; }
  friend bool operator==(const FileSnapshot&, const FileSnapshot&) = default;
};

// Looks at what stands at `path` under `rules`: a link is recorded as a link (what it points at
// must pass the rules, but is not read), a FIFO the rules accept is recorded without reading it,
// and a regular file is read whole. Failures carry "<what> <path>" as their context.
Result<FileSnapshot> file_snapshot(const std::string& path, const FileRules& rules,
                                   std::string_view what);

// The configuration file before a change; failures carry "read config snapshot <path>".
Result<FileSnapshot> config_snapshot(const std::string& path);

inline constexpr std::string_view kFifoNotPutBack = "a FIFO is not put back";

// Puts back what the snapshot saw at `path`: the bytes through a temporary file beside it (the
// path with its extension replaced by `extension`) with the recorded mode, or the link through a
// link made there, renamed over the path; or, when nothing stood there, removes the path and any
// leftover temporary file. A FIFO cannot be put back: that fails with "<path>: a FIFO is not put
// back", and what stands at the path is left alone. Failures name the path they concern.
Result<void> restore_snapshot(const std::string& path, const FileSnapshot& snapshot,
                              std::string_view extension);

// A rollback's record of a failed `restore_snapshot` at `path`: "<what> <path>: " and the
// failure's chain, in which the path is not named a second time on its own.
std::string restore_failure(std::string_view what, const std::string& path, const Error& error);

// The temporary file `restore_snapshot` writes for `path`.
std::string snapshot_temporary_path(const std::string& path, std::string_view extension);

// Standard input and standard output are both terminals.
bool is_interactive_terminal();

}  // namespace kestrune::setup
