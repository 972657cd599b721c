#pragma once
// The OpenVINO C library, opened once per path for the whole process and never closed: compiled
// models and the runtime's own threads may outlive any one pipeline, and unloading a runtime that
// started threads is not safe. Every entry point is looked up before any is called, then the
// version is checked.
#include <memory>
#include <string>

#include "backends/supertonic/openvino_c_api.h"
#include "base/error.hpp"
#include "runtime/discovery.hpp"

namespace kestrune::supertonic {

// The entry points, by the names of the C interface.
struct OpenvinoLibrary {
#define KESTRUNE_OV_ENTRY(name) decltype(&::name) name = nullptr;
#include "backends/supertonic/openvino_entries.inc"
#undef KESTRUNE_OV_ENTRY

  std::string path;
  // What the runtime reported at load, e.g. "2025.1.0-17911-..." and "OpenVINO Runtime".
  std::string build_number;
  std::string description;

  // The last error text of the runtime ("" when it has none).
  std::string last_error() const;
  // The runtime's last error text as an error; `context` over it.
  Error reason() const;
  Error error(std::string context) const;
};

// Opens (or finds already open) the library at `path`: "load OpenVINO C library <path>: <reason>"
// when it cannot be opened, an entry point is missing or the runtime is older than 2025.1.
Result<const OpenvinoLibrary*> load_openvino_library(const std::string& path);

// Whether a build number such as "2025.1.0-17911-abc" names 2025.1 or newer.
bool supported_openvino_version(std::string_view build_number);

// An OpenVINO core, released with the object.
class OpenvinoCore {
 public:
  OpenvinoCore(const OpenvinoLibrary* lib, ov_core_t* core) : lib_(lib), core_(core) {}
  OpenvinoCore(OpenvinoCore&& o) noexcept : lib_(o.lib_), core_(o.core_) { o.core_ = nullptr; }
  OpenvinoCore& operator=(OpenvinoCore&&) = delete;
  OpenvinoCore(const OpenvinoCore&) = delete;
  ~OpenvinoCore() {
    if (core_) lib_->ov_core_free(core_);
  }
  const OpenvinoLibrary& lib() const { return *lib_; }
  ov_core_t* get() const { return core_; }

 private:
  const OpenvinoLibrary* lib_;
  ov_core_t* core_;
};

// "OpenVINO <build number> (<description>)" of the runtime at the library path.
Result<std::string> openvino_version_text(const runtime::OpenvinoRuntimePaths& paths);

}  // namespace kestrune::supertonic
