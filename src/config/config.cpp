/*
 * Reads and writes the user's configuration as TOML for config.toml and as JSON for the other
 * forms. config_from_toml hands each top-level table to its own reader, and an unknown key at
 * either level fails the load; from_json does the same through ObjectReader. load gives the
 * defaults when the file's status cannot be read, and checks that the bytes are UTF-8 before
 * parsing. save_config creates the parent directory, renders the whole file with to_toml and
 * writes it through the temporary path into place, reporting failures under one of three contexts.
 */
#include "config/config.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/json_read.hpp"
#include "base/regular_file.hpp"
#include "base/text.hpp"
#include "base/toml.hpp"
#include "config/config_file.hpp"

namespace kestrune::config {
namespace {

// The names unknown_field lists when a top-level key or a table's key is not accepted.
constexpr std::array<std::string_view, 4> kTables = {"backend", "model", "daemon", "audio"};
constexpr std::array<std::string_view, 1> kDaemonFields = {"max_text_bytes"};
constexpr std::array<std::string_view, 1> kAudioFields = {"device"};

// The limit is a size in memory, so the readers name it as the machine-word unsigned type.
constexpr std::string_view kSizeType = "usize";

toml::Mapped<DaemonConfig> daemon_from_toml(const toml::Value& value) {
  if (value.kind != toml::Kind::Table)
    return std::unexpected(toml::invalid_type(value, "struct DaemonConfig"));
  DaemonConfig out;
  for (const toml::Member& m : value.members) {
    // Any key other than max_text_bytes fails the table; an empty table keeps the default limit.
    if (m.key != "max_text_bytes") return std::unexpected(toml::unknown_field(m, kDaemonFields));
    out.max_text_bytes = TOML_TRY(toml::read_unsigned(m.value, UINT64_MAX, kSizeType));
  }
  return out;
}

toml::Mapped<AudioConfig> audio_from_toml(const toml::Value& value) {
  if (value.kind != toml::Kind::Table)
    return std::unexpected(toml::invalid_type(value, "struct AudioConfig"));
  AudioConfig out;
  for (const toml::Member& m : value.members) {
    if (m.key != "device") return std::unexpected(toml::unknown_field(m, kAudioFields));
    out.device = TOML_TRY(toml::read_string(m.value));
  }
  return out;
}

// A table absent from the root keeps its defaults; a present one replaces its field, and its
// missing keys come from that table's own defaults.
toml::Mapped<Config> config_from_toml(const toml::Value& root) {
  Config out;
  for (const toml::Member& m : root.members) {
    if (m.key == "backend") {
      out.backend = TOML_TRY(backend::BackendConfig::from_toml(m.value));
    } else if (m.key == "model") {
      out.model = TOML_TRY(ModelConfig::from_toml(m.value));
    } else if (m.key == "daemon") {
      out.daemon = TOML_TRY(daemon_from_toml(m.value));
    } else if (m.key == "audio") {
      out.audio = TOML_TRY(audio_from_toml(m.value));
    } else {
      return std::unexpected(toml::unknown_field(m, kTables));
    }
  }
  return out;
}

Result<DaemonConfig> daemon_from_json(const json::Value& value) {
  DaemonConfig out;
  json::ObjectReader in(value, "struct DaemonConfig");
  // Same bound and type name as the TOML reader, so both forms accept and reject the same numbers.
  in.optional("max_text_bytes", out.max_text_bytes, [](const json::Value& v) {
      return json::detail::unsigned_integer(v, UINT64_MAX, kSizeType);
    }).reject_unknown();
  TRY(in.finish());
  return out;
}

Result<AudioConfig> audio_from_json(const json::Value& value) {
  AudioConfig out;
  json::ObjectReader in(value, "struct AudioConfig");
  in.optional("device", out.device).reject_unknown();
  TRY(in.finish());
  return out;
}

}  // namespace

std::string temporary_path(const std::string& path) {
  // Only the last path component is examined, so a dot in a directory name is never taken for an
  // extension.
  auto slash = path.rfind('/');
  std::size_t name_begin = slash == std::string::npos ? 0 : slash + 1;
  std::string_view name = std::string_view(path).substr(name_begin);
  auto dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return path + ".toml.tmp";
  // Cuts the path at the last dot of the name: in "conf/app.ini" the name "app.ini" has its dot at
  // 3, giving "conf/app.toml.tmp".
  return path.substr(0, name_begin + dot) + ".toml.tmp";
}

Result<Config> Config::load(const std::string& path) {
  std::string context = "read config " + text::lossy_utf8(path);
  Result<std::string> read = read_config_file(path);
  if (!read) {
    // A path whose status cannot be read (missing, a dangling link, a directory on the way that
    // cannot be searched) is no configuration yet.
    struct stat st;
    // ENOENT is taken from the read error directly; for any other read error, stat decides, and
    // only a path stat can see reports the error.
    if (read.error().os_error() == ENOENT || ::stat(path.c_str(), &st) != 0) return Config{};
    return fail(std::move(read).error().context(std::move(context)));
  }
  std::string contents = std::move(*read);
  // Checked before parsing, so invalid bytes give this message rather than a parse error.
  if (!text::is_valid_utf8(contents))
    return fail(Error("stream did not contain valid UTF-8").context(context));
  // Parse errors get the "parse config" context, while read errors above get "read config".
  return TRY(from_toml(contents), "parse config " + text::lossy_utf8(path));
}

Result<Config> Config::from_toml(std::string_view text) {
  return toml::parse_and_map<Config>(text, config_from_toml);
}

Result<std::string> Config::to_toml() const {
  // The backend keys are rendered first because they are the part that can fail, so nothing is
  // assembled when a path is not UTF-8.
  std::string backend_keys = TRY(backend.toml_keys());
  std::string out;
  out += "[backend]\n" + backend_keys;
  // The options subtables are written even when empty, so the layout of the file stays the same.
  out += "\n[backend.options]\n" + backend.toml_options();
  out += "\n[model]\n" + model.toml_keys();
  out += "\n[model.options]\n" + model.toml_options();
  out += fmt::format("\n[daemon]\nmax_text_bytes = {}\n", daemon.max_text_bytes);
  out += fmt::format("\n[audio]\ndevice = {}\n", toml::string_literal(audio.device));
  // Values set from outside (the command line, say) could hold bytes that are not UTF-8; such a
  // file could not be read back, so it is not written.
  if (!text::is_valid_utf8(out)) return fail("configuration contains invalid UTF-8 characters");
  return out;
}

Result<void> Config::save(const std::string& path) const {
  return save_config(*this, path, kDirectoryLockWait);
}

Result<void> save_config(const Config& config, const std::string& path,
                         std::chrono::milliseconds lock_wait) {
  std::string shown = text::lossy_utf8(path);
  // The directory is created before to_toml runs, so it can remain even when the conversion fails
  // and no file is written.
  if (std::string parent = parent_directory(path); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec)
      return fail(Error::os("create config directory " + text::lossy_utf8(parent), ec.value()));
  }
  std::string temp = temporary_path(path);
  std::string contents = TRY(config.to_toml());
  // lock_wait bounds the wait for the directory lock, and 0666 is the mode asked for the new file.
  auto replaced = replace_file_via(path, temp, contents, {.mode = 0666, .lock_wait = lock_wait});
  if (!replaced) {
    Error e = std::move(replaced).error();
    if (e.kind() == kRenameFailed) return fail(std::move(e).context("install config " + shown));
    // The message names the file already; nothing was written.
    if (e.kind() == kDirectoryLockTimedOut) return fail(std::move(e));
    // Any other failure happened while writing the temporary file, so the context names that file.
    return fail(std::move(e).context("write temporary config " + text::lossy_utf8(temp)));
  }
  return {};
}

Result<json::Value> Config::to_json_value() const {
  json::Value out = json::Value::object();
  out.add("backend", TRY(backend.to_json_value()));
  out.add("model", model.to_json_value());
  // daemon and audio have no writers of their own, so their single members are written inline.
  out.add("daemon", json::Value::object({{"max_text_bytes", daemon.max_text_bytes}}));
  out.add("audio", json::Value::object({{"device", audio.device}}));
  return out;
}

Result<std::string> Config::to_json() const {
  json::Value v = TRY(to_json_value());
  return json::write_compact(v);
}

Result<json::Value> Config::to_value() const {
  json::Value v = TRY(to_json_value());
  // Only this form is sorted; to_json keeps the order in which to_json_value adds the tables.
  v.sort_keys();
  return v;
}

Result<Config> Config::from_json(const json::Value& value) {
  Config out;
  json::ObjectReader in(value, "struct Config");
  // Each table may be absent and is read by its own reader; unknown tables are refused.
  in.optional("backend", out.backend,
              [](const json::Value& v) { return backend::BackendConfig::from_json(v); })
      .optional("model", out.model, [](const json::Value& v) { return ModelConfig::from_json(v); })
      .optional("daemon", out.daemon, daemon_from_json)
      .optional("audio", out.audio, audio_from_json)
      .reject_unknown();
  TRY(in.finish());
  return out;
}

Result<Config> Config::from_json_text(std::string_view text) {
  json::Value v = TRY(json::parse(text));
  return from_json(v);
}

std::string Config::model_directory(const paths::AppPaths& paths) const {
  // Only white space counts as unset: a directory of "  " falls back, so with data_dir "/d" and
  // name "m" the result is paths::join's form of /d/models/m.
  if (text::has_non_white_space(model.directory)) return model.directory;
  return paths::join(paths::join(paths.data_dir, "models"), model.name);
}

}  // namespace kestrune::config
