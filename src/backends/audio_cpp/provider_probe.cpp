/*
 * Runs a provider check in a separate child process, and also holds the child's side of that
 * check. The parent resolves the library and its directories and encodes them, with the configured
 * family, as compact JSON. It then starts hooks.program with "__audiocpp-probe --spec <json>" and
 * an LD_LIBRARY_PATH built from the directories. While the child runs, the parent drains its
 * standard error and keeps the tail, then turns a timeout, a failed exit or a success into its
 * result. The child decodes the same JSON, turns off core dumps, loads the library through Api and
 * requires the provider's name for the configured family.
 */
#include "backends/audio_cpp/provider_probe.hpp"

#include <fmt/format.h>

#include "backends/audio_cpp/location.hpp"
#include "backends/audio_cpp/provider.hpp"
#include "backends/audio_cpp/provider_families.hpp"
#include "backends/audio_cpp/worker.hpp"
#include "base/child.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"

namespace kestrune::audio_cpp {

namespace {

// The provider's name of each configuration family.
struct FamilyRow {
  std::string_view family;
  std::string_view provider_family;
};
// Maps configuration family names to the names the provider registers. run_provider_probe accepts
// only the families listed here.
constexpr FamilyRow required_families[] = {
    {"supertonic", "supertonic"},
    {"kokoro", "kokoro_tts"},
};

// Drops the bytes of a character cut by keeping only the tail of a stream.
std::string_view from_char_boundary(std::string_view tail) {
  std::size_t skip = 0;
  // Skips at most three leading continuation bytes (10xxxxxx), the most a UTF-8 character has
  // after its lead byte. For example, a tail starting 0x9F 0x98 0x80 'a' becomes "a".
  while (skip < tail.size() && skip < 3 && (static_cast<unsigned char>(tail[skip]) & 0xc0) == 0x80)
    ++skip;
  return tail.substr(skip);
}

}  // namespace

Result<std::string> encode_probe_spec(const ProviderProbeSpec& spec) {
  // Only the paths are checked here, since JSON strings must be valid UTF-8. The family is passed
  // on as it is.
  if (!text::is_valid_utf8(spec.library)) return fail("path contains invalid UTF-8 characters");
  for (const auto& d : spec.library_dirs)
    if (!text::is_valid_utf8(d)) return fail("path contains invalid UTF-8 characters");
  json::Value v = json::Value::object({
      {"library", json::Value(spec.library)},
      {"library_dirs", json::Value::array_of(spec.library_dirs)},
      {"family", json::Value(spec.family)},
  });
  return json::write_compact(v);
}

Result<ProviderProbeSpec> decode_probe_spec(std::string_view text) {
  json::Value v = TRY(json::parse(text));
  ProviderProbeSpec spec;
  json::ObjectReader in(v, "struct ProviderProbeSpec");
  in.required("library", spec.library)
      .required("library_dirs", spec.library_dirs)
      .required("family", spec.family);
  TRY(in.finish());
  return spec;
}

Result<std::string> join_library_path(const std::vector<std::string>& dirs) {
  std::string out;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    const std::string& d = dirs[i];
    // Each directory is checked before it is appended, so one bad entry fails the whole list. For
    // example, {"/opt/a", "/opt/b"} gives "/opt/a:/opt/b", and an empty list gives an empty
    // string.
    if (d.find(':') != std::string::npos)
      return fail(fmt::format("library directory {} contains the path separator \":\"", d));
    if (d.empty() || d.front() != '/')
      return fail(fmt::format("library directory \"{}\" is not absolute", d));
    if (i) out += ':';
    out += d;
  }
  return out;
}

Result<std::string> probe_provider(const config::Config& config, const std::string& config_file,
                                   const ProviderProbeHooks& hooks,
                                   const runtime::ProcessInputs& inputs) {
  // The parent only resolves paths here. Loading the library happens in run_provider_probe, in the
  // child.
  std::string library = TRY(resolve_provider_library(config, config_file, inputs));
  std::vector<std::string> dirs = TRY(resolve_library_dirs(config, config_file, library, inputs));
  ProviderProbeSpec spec{library, dirs, config.model.family};
  std::string spec_text = TRY(encode_probe_spec(spec), "encode audio.cpp provider probe");
  // The program is checked after the spec is built, so a spec encoding error is reported first.
  if (hooks.program.empty())
    return fail(Error("no program to start").context("locate Kestrune executable"));
  std::string loader_path =
      TRY(join_library_path(dirs), "encode audio.cpp provider probe library path");

  process::Command cmd(hooks.program, {"__audiocpp-probe", "--spec", spec_text});
  // The child's loader searches exactly the resolved directories. Only standard error is piped
  // back; input and output go to null.
  cmd.env["LD_LIBRARY_PATH"] = loader_path;
  cmd.in = process::Stdio::Null;
  cmd.out = process::Stdio::Null;
  cmd.err = process::Stdio::Pipe;
  process::Child child = TRY(process::Child::start(cmd), "start isolated audio.cpp provider probe");

  // Standard error is drained while the child runs, keeping its last words: a chatty child must
  // not block on a full pipe and read as hung.
  process::CaptureOutcome outcome =
      TRY(process::capture(child, hooks.limit, process::CaptureLimit{0, process::Keep::First},
                           process::CaptureLimit{provider_probe_stderr_limit, process::Keep::Last},
                           hooks.poll),
          "wait for audio.cpp provider probe");
  // An outcome without an exit status is reported as a timeout.
  if (!outcome.status) return fail("audio.cpp provider probe timed out");

  std::string_view err = outcome.err.data;
  // When only the last bytes were kept, the cut may fall inside a character. Dropping its stray
  // continuation bytes lets the UTF-8 check judge what the child actually wrote.
  if (outcome.err.truncated) err = from_char_boundary(err);
  // The check runs before the exit status is looked at, so invalid bytes fail the probe even when
  // the child succeeded.
  if (!text::is_valid_utf8(err))
    return fail(
        Error("stream did not contain valid UTF-8").context("read audio.cpp provider probe error"));
  // On success the resolved library path is handed back to the caller.
  if (outcome.status->success()) return library;
  std::string_view message = text::trim(err);
  // A failing child's trimmed standard error becomes the message. If it is empty, the exit status
  // description is used instead.
  if (!message.empty()) return fail(fmt::format("audio.cpp provider probe failed: {}", message));
  return fail(fmt::format("audio.cpp provider probe failed with {}", outcome.status->describe()));
}

Result<void> run_provider_probe(std::string_view spec_text) {
  // Core dumps are turned off before any provider code is loaded into this process.
  TRY(disable_core_dumps());
  ProviderProbeSpec spec =
      TRY(decode_probe_spec(spec_text), "decode audio.cpp provider probe spec");
  // The library is loaded before the family lookup, so a load failure is reported even when the
  // family is unsupported.
  Api api = TRY(Api::load(spec.library));
  const FamilyRow* row = nullptr;
  // The scan does not stop at a match, so with duplicate names the last one would win.
  for (const FamilyRow& r : required_families)
    if (r.family == spec.family) row = &r;
  if (!row)
    return fail(fmt::format("unsupported audio.cpp model family {} (supertonic, kokoro)",
                            text::quoted(spec.family)));
  // Only the provider's name for the one configured family is required, e.g. "kokoro" requires
  // "kokoro_tts".
  const std::string required[] = {std::string(row->provider_family)};
  TRY(provider_families::require(api.library, required));
  return {};
}

}  // namespace kestrune::audio_cpp
