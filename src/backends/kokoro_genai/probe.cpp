/*
 * Runs the embedded probe program under the configured interpreter and turns its outcome into a
 * runtime inventory record. run_probe checks the runtime and the device, starts the child with
 * standard input closed, captures both outputs under the time and size limits of ProbeLimits, and
 * parses standard output as one JSON answer. probe_with_limits maps any error to a failure record
 * and a success to a record whose versions come from that answer.
 */
#include "backends/kokoro_genai/probe.hpp"

#include <fmt/format.h>

#include <string>

#include "backends/kokoro_genai/backend.hpp"
#include "base/child.hpp"
#include "base/embedded.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace kestrune::kokoro_genai {

namespace {

// "60 seconds", "1 second", "250 milliseconds".
std::string describe_limit(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  // Whole seconds are named in seconds, singular only for exactly one: 60000 gives "60 seconds",
  // 1000 "1 second", 1500 "1500 milliseconds".
  if (ms % 1000 == 0) return fmt::format("{} second{}", ms / 1000, ms == 1000 ? "" : "s");
  return fmt::format("{} millisecond{}", ms, ms == 1 ? "" : "s");
}

// A member of the probe's answer in its JSON form, null when absent.
std::string json_form(const json::Value& answer, std::string_view key) {
  // A string member comes back in its JSON form with its quotes; an answer that is not an object
  // yields "null".
  const json::Value* member = answer.is_object() ? answer.find(key) : nullptr;
  if (!member) return "null";
  auto text = json::write_compact(*member);
  return text ? *text : "null";
}

struct Found {
  std::string interpreter;
  std::string device;
  json::Value answer;
};

Result<Found> run_probe(const backend::BackendConfig& config, const ProbeLimits& limits) {
  // Only the OpenVINO runtime is probed, and the device check below assumes it.
  if (config.runtime != backend::Runtime::Openvino)
    return fail("Kokoro GenAI requires runtime=openvino");
  const auto device = TRY(explicit_device(backend::Runtime::Openvino, config.device));
  if (!device) return fail("Kokoro GenAI requires an explicit CPU, GPU, or NPU device");

  Found found;
  found.interpreter = python_command(config.options);
  found.device = *device;
  const std::string context =
      fmt::format("run Kokoro GenAI probe with {}", text::lossy_utf8(found.interpreter));
  // An empty name names no program (searching PATH for it would find directories).
  if (found.interpreter.empty()) return fail(Error::os(context, ENOENT));
  const auto script = embedded::file("kokoro_genai/probe.py");
  if (!script) return fail(Error("the probe program is missing from this build").context(context));

  // The minimum version and the device are the probe program's arguments, in that order.
  process::Command cmd(found.interpreter,
                       {"-c", std::string(*script), std::string(kMinimumVersion), *device});
  // Null standard input: the probe takes no requests.
  cmd.in = process::Stdio::Null;
  cmd.out = process::Stdio::Pipe;
  cmd.err = process::Stdio::Pipe;
  // It stays in the caller's process group, so a terminal's Ctrl-C reaches it too.
  auto child = TRY(process::Child::start(cmd), context);
  // Standard output is read from its start (the answer); of standard error the end matters (a
  // traceback's last line says what failed).
  const auto outcome =
      TRY(process::capture(child, limits.time_limit, {limits.output_bytes, process::Keep::First},
                           {limits.output_bytes, process::Keep::Last}),
          context);
  // An absent exit status means the time limit was reached.
  if (!outcome.status) return fail(timeout_message(limits.time_limit));
  // An unsuccessful exit is reported with the kept end of standard error, trimmed.
  if (!outcome.status->success())
    return fail(fmt::format("Kokoro GenAI runtime probe failed: {}",
                            text::trim(text::lossy_utf8(outcome.err.data))));
  // Checked only after a successful exit; a truncated answer is refused rather than parsed.
  if (outcome.out.truncated)
    return fail(Error(fmt::format("output exceeds {} bytes", limits.output_bytes))
                    .context("parse Kokoro GenAI runtime probe"));
  found.answer = TRY(json::parse(outcome.out.data), "parse Kokoro GenAI runtime probe");
  return found;
}

}  // namespace

std::string timeout_message(std::chrono::milliseconds limit) {
  return fmt::format("Kokoro GenAI runtime probe timed out after {}", describe_limit(limit));
}

runtime_inventory::Probe probe(const backend::BackendConfig& config) {
  return probe_with_limits(config, ProbeLimits{});
}

runtime_inventory::Probe probe_with_limits(const backend::BackendConfig& config,
                                           const ProbeLimits& limits) {
  auto found = run_probe(config, limits);
  // Every failure becomes a failure record instead of an error, so callers never see a Result.
  if (!found) return runtime_inventory::Probe::failure(found.error());
  runtime_inventory::Probe record;
  record.loadable = true;
  record.device_accessible = true;
  record.ready = true;
  // Each version appears in its JSON form, so a missing one reads "null".
  record.evidence.versions.push_back(fmt::format("OpenVINO {} \u00b7 GenAI {}",
                                                 json_form(found->answer, "openvino"),
                                                 json_form(found->answer, "genai")));
  record.evidence.provider_registration = true;
  record.evidence.available_devices.push_back(found->device);
  record.evidence.selected_device = found->device;
  record.evidence.provider_path = found->interpreter;
  // The probe loads no model, so it vouches for the runtime and the device, never for an
  // inference.
  record.evidence.model_inference_verified = false;
  return record;
}

}  // namespace kestrune::kokoro_genai
