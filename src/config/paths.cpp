/*
 * Computes the program's five per-user locations from an environment lookup and carries them to
 * and from JSON. discover reads HOME once, then each XDG base variable, falling back to a
 * directory below HOME, and joins every base with the program's own subdirectory through join.
 * to_json_value refuses any path that is not valid UTF-8, because paths are byte strings while
 * JSON text is not; from_json reads the five back by key.
 */
#include "config/paths.hpp"

#include <cstdlib>

#include "base/json_read.hpp"
#include "base/text.hpp"

namespace kestrune::paths {

Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a NUL-terminated name, which a string_view need not be, hence the temporary
    // string.
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

std::string join(std::string_view left, std::string_view right) {
  // Examples: join("a", "b") and join("a/", "b") both give "a/b"; join("a", "/b") gives "/b". The
  // left side is known to be non-empty before out.back() is read.
  if (!right.empty() && right.front() == '/') return std::string(right);
  if (left.empty()) return std::string(right);
  std::string out(left);
  if (out.back() != '/') out += '/';
  out += right;
  return out;
}

AppPaths AppPaths::discover() { return discover(process_environment()); }

AppPaths AppPaths::discover(const Environment& env) {
  // Without HOME the defaults become relative, such as "./.config".
  std::string home = env("HOME").value_or(".");
  auto base = [&](std::string_view var, std::string_view below_home) {
    auto value = env(var);
    // A set but empty XDG variable gives an empty base, so the result is the bare relative
    // subpath, such as "kestrune/config.toml".
    return value ? std::move(*value) : join(home, below_home);
  };
  std::string config_base = base("XDG_CONFIG_HOME", ".config");
  std::string data_base = base("XDG_DATA_HOME", ".local/share");
  std::string cache_base = base("XDG_CACHE_HOME", ".cache");
  std::string state_base = base("XDG_STATE_HOME", ".local/state");
  std::string runtime_base;
  if (auto runtime = env("XDG_RUNTIME_DIR")) {
    runtime_base = std::move(*runtime);
  } else {
    // With USER=builder and no TMPDIR, runtime_dir becomes "/tmp/kestrune-builder/kestrune";
    // without USER the name part is "unknown".
    std::string tmp = env("TMPDIR").value_or("/tmp");
    auto user = env("USER");
    std::string name = user ? text::lossy_utf8(*user) : std::string("unknown");
    runtime_base = join(tmp, "kestrune-" + name);
  }
  return AppPaths{
      .config_file = join(config_base, "kestrune/config.toml"),
      .data_dir = join(data_base, "kestrune"),
      .cache_dir = join(cache_base, "kestrune"),
      .state_dir = join(state_base, "kestrune"),
      .runtime_dir = join(runtime_base, "kestrune"),
  };
}

std::string AppPaths::socket() const { return join(runtime_dir, "control.sock"); }

Result<json::Value> AppPaths::to_json_value() const {
  json::Value out = json::Value::object();
  for (auto [key, path] : {std::pair{"config_file", &config_file},
                           {"data_dir", &data_dir},
                           {"cache_dir", &cache_dir},
                           {"state_dir", &state_dir},
                           {"runtime_dir", &runtime_dir}}) {
    // The first invalid path ends the conversion, so no partially filled object is returned.
    if (!text::is_valid_utf8(*path)) return fail("path contains invalid UTF-8 characters");
    out.add(key, *path);
  }
  return out;
}

Result<std::string> AppPaths::to_json() const {
  json::Value v = TRY(to_json_value());
  return json::write_compact(v);
}

namespace {
// Paths are named as such in type errors, like every other path the readers take.
Result<std::string> read_path(const json::Value& value) {
  if (!value.is_string()) return fail(json::invalid_type(value, "path string"));
  return value.as_string();
}
}  // namespace

Result<AppPaths> AppPaths::from_json(const json::Value& value) {
  AppPaths out;
  json::ObjectReader in(value, "struct AppPaths");
  in.required("config_file", out.config_file, read_path)
      .required("data_dir", out.data_dir, read_path)
      .required("cache_dir", out.cache_dir, read_path)
      .required("state_dir", out.state_dir, read_path)
      .required("runtime_dir", out.runtime_dir, read_path);
  TRY(in.finish());
  return out;
}

Result<AppPaths> AppPaths::from_json_text(std::string_view text) {
  json::Value v = TRY(json::parse(text));
  return from_json(v);
}

}  // namespace kestrune::paths
