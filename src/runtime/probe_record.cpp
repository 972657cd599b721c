/*
 * Converts runtime probe results and inventory rows to and from JSON. to_record builds the
 * unsorted probe record that to_compact writes as text, and read_probe parses such text back
 * through json::ObjectReader, reading the nested evidence with read_evidence. The to_value
 * overloads give sorted values for reports. A State row takes the probe record's members flat
 * beside its own fields, paths and remediation.
 */
#include "runtime/probe_record.hpp"

#include "base/json_read.hpp"
#include "base/text.hpp"

namespace kestrune::runtime_inventory {
namespace {

// An absent path becomes JSON null; a path that is not valid UTF-8 fails the whole record instead
// of being altered.
Result<json::Value> path_value(const std::optional<std::filesystem::path>& path) {
  if (!path) return json::Value();
  if (!text::is_valid_utf8(path->native())) {
    return fail("path contains invalid UTF-8 characters");
  }
  return json::Value(path->native());
}

Result<json::Value> evidence_record(const Evidence& e) {
  json::Value provider_path = TRY(path_value(e.provider_path));
  return json::Value::object({
      {"versions", json::Value::array_of(e.versions)},
      {"provider_registration", e.provider_registration},
      {"available_devices", json::Value::array_of(e.available_devices)},
      {"selected_device", e.selected_device},
      {"provider_path", std::move(provider_path)},
      {"model_inference_verified", e.model_inference_verified},
  });
}

// provider_path is read as a string and converted only when present, so an absent key leaves it
// absent.
Result<Evidence> read_evidence(const json::Value& v) {
  Evidence e;
  std::optional<std::string> provider_path;
  json::ObjectReader in(v, "struct Evidence");
  in.required("versions", e.versions)
      .required("provider_registration", e.provider_registration)
      .required("available_devices", e.available_devices)
      .optional("selected_device", e.selected_device)
      .optional("provider_path", provider_path)
      .required("model_inference_verified", e.model_inference_verified);
  // Errors collected by the chained reads are reported here, and none of the fields read before
  // this point are returned.
  TRY(in.finish());
  if (provider_path) e.provider_path = std::filesystem::path(*provider_path);
  return e;
}

}  // namespace

// Only the rendered error is set; every other field keeps its default value.
Probe Probe::failure(const Error& error) {
  Probe p;
  p.errors.push_back(error.render());
  return p;
}

Result<json::Value> to_record(const Probe& p) {
  json::Value evidence = TRY(evidence_record(p.evidence));
  return json::Value::object({
      {"loadable", p.loadable},
      {"device_accessible", p.device_accessible},
      {"ready", p.ready},
      {"evidence", std::move(evidence)},
      {"errors", json::Value::array_of(p.errors)},
  });
}

Result<std::string> to_compact(const Probe& probe) {
  json::Value record = TRY(to_record(probe));
  return json::write_compact(record);
}

Result<Probe> read_probe(std::string_view text) {
  json::Value v = TRY(json::parse(text));
  Probe p;
  json::ObjectReader in(v, "struct Probe");
  // device_accessible is optional, so a record without it reads back with the default; the other
  // four keys must be present.
  in.required("loadable", p.loadable)
      .optional("device_accessible", p.device_accessible)
      .required("ready", p.ready)
      .required("evidence", p.evidence, read_evidence)
      .required("errors", p.errors);
  TRY(in.finish());
  return p;
}

Result<json::Value> to_value(const Probe& probe) {
  json::Value v = TRY(to_record(probe));
  v.sort_keys();
  return v;
}

Result<json::Value> to_value(const State& state) {
  json::Value row = json::Value::object({
      {"runtime", backend::name(state.runtime)},
      {"device", state.device},
      {"supported", state.supported},
      {"discovered", state.discovered},
      {"source", state.source},
      {"configured", state.configured},
  });
  json::Value probe = TRY(to_record(state.probe));
  // Probe fields sit at the top level of the row rather than under a nested key.
  for (json::Member& m : probe.members()) row.add(std::move(m.key), std::move(m.value));
  row.add("paths", TRY(state.paths.to_json_value()));
  row.add("remediation", json::Value::array_of(state.remediation));
  // Sorted after every addition, so the merged probe members fall into key order too.
  row.sort_keys();
  return row;
}

Result<json::Value> to_value(const std::vector<State>& states) {
  json::Value list = json::Value::array();
  for (const State& s : states) list.push_back(TRY(to_value(s)));
  return list;
}

}  // namespace kestrune::runtime_inventory
