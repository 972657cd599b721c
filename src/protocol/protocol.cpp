/*
 * Converts requests and replies between their structs and the flat JSON line form. Writing builds
 * an object with "protocol" and "id", then add_command_members or add_result_members append "type"
 * and the alternative's members through std::visit. Reading parses the text, reads "protocol" and
 * "id" with one ObjectReader, lets variant_tag choose the alternative, and reads its members with
 * a second reader over the same object, placing those errors at the object's end. The two name
 * arrays must list their words in the order of the variant alternatives, because type() indexes
 * them by the variant's index.
 */
#include "protocol/protocol.hpp"

#include <array>

#include "base/json_read.hpp"

namespace kestrune::protocol {

namespace {

// Merges several lambdas into one overload set, so std::visit picks the one for the active
// alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Same order as Command::Variant (Say, Cancel, Status, Shutdown); the unknown-variant message also
// lists these names.
constexpr std::array<std::string_view, 4> kCommandTypes = {"say", "cancel", "status", "shutdown"};
// Same order as ResultPayload::Variant (Synthesis, Status, Cancelled, Shutdown, Error).
constexpr std::array<std::string_view, 5> kResultTypes = {"synthesis", "status", "cancelled",
                                                          "shutdown", "error"};

// A free value as the records hold it: object keys in ascending byte order at every level.
json::Value sorted(json::Value v) {
  // The function sorts its own copy, so the struct being written keeps its stored member order.
  v.sort_keys();
  return v;
}

void add_command_members(json::Value& out, const Command& command) {
  // "type" goes in before the alternative's members, and compact writing keeps insertion order, so
  // the line shows the declared order.
  out.add("type", command.type());
  std::visit(Overloaded{
                 [&](const Command::Say& say) {
                   out.add("text", say.text);
                   out.add("speed", say.speed);
                   out.add("voice", say.voice.to_json());
                   out.add("output", say.output);
                   out.add("no_play", say.no_play);
                 },
                 [&](const Command::Cancel& cancel) { out.add("request_id", cancel.request_id); },
                 [](const Command::Status&) {},
                 [](const Command::Shutdown&) {},
             },
             command.value);
}

void add_result_members(json::Value& out, const ResultPayload& result) {
  out.add("type", result.type());
  std::visit(Overloaded{
                 [&](const ResultPayload::Synthesis& s) {
                   out.add("output", s.output);
                   out.add("sample_rate", s.sample_rate);
                   out.add("samples", s.samples);
                   out.add("audio_seconds", s.audio_seconds);
                   out.add("load_milliseconds", s.load_milliseconds);
                   out.add("synthesis_milliseconds", s.synthesis_milliseconds);
                 },
                 [&](const ResultPayload::Status& s) {
                   out.add("running", s.running);
                   out.add("pid", s.pid);
                   out.add("model", s.model);
                   // An empty language is left out, not written as ""; reading takes it as
                   // optional, so a round trip yields an empty string again.
                   if (!s.language.empty()) out.add("language", s.language);
                   out.add("sample_rate", s.sample_rate);
                   // Sorted copies keep the written keys in byte order however the caller filled
                   // these values.
                   out.add("backend", sorted(s.backend));
                   out.add("audio", sorted(s.audio));
                 },
                 [&](const ResultPayload::Cancelled& c) {
                   out.add("request_id", c.request_id);
                   out.add("count", c.count);
                 },
                 [](const ResultPayload::Shutdown&) {},
                 [&](const ResultPayload::Error& e) {
                   out.add("code", e.code);
                   out.add("message", e.message);
                 },
             },
             result.value);
}

// The "type" member of a flattened record, looked at once the record's own members were read;
// like every error about the flattened part, its errors stand at the object's end.
Result<std::string> variant_tag(const json::Value& object) {
  // Every member is scanned rather than stopping at the first "type", so a second one is reported
  // as a duplicate.
  const json::Value* tag = nullptr;
  for (const json::Member& m : object.members()) {
    if (m.key != "type") continue;
    if (tag) return fail(json::error_at(object.end(), "duplicate field `type`"));
    tag = &m.value;
  }
  if (!tag) return fail(json::error_at(object.end(), "missing field `type`"));
  // A non-string tag such as 3 is refused with the found kind, before any name is compared.
  if (!tag->is_string()) {
    return fail(json::error_at(
        object.end(), "invalid type: " + json::found(*tag) + ", expected variant identifier"));
  }
  return tag->as_string();
}

template <std::size_t N>
std::unexpected<kestrune::Error> unknown_variant(const json::Value& object, const std::string& tag,
                                                 const std::array<std::string_view, N>& names) {
  return fail(json::error_at(object.end(), json::unknown_variant_message(tag, names)));
}

Result<Command> read_command(const json::Value& object) {
  // Status and shutdown run no second reader, so nothing past "protocol", "id" and "type" is read
  // for them.
  const std::string tag = TRY(variant_tag(object));
  if (tag == "say") {
    Command::Say say;
    json::ObjectReader in(object, "struct Say");
    // Members are read in this order, and "output" stays none when absent. errors_at_end puts this
    // reader's errors at the object's end, like variant_tag's.
    in.required("text", say.text)
        .required("speed", say.speed)
        .required("voice", say.voice)
        .optional("output", say.output)
        .required("no_play", say.no_play)
        .errors_at_end();
    TRY(in.finish());
    return Command(std::move(say));
  }
  if (tag == "cancel") {
    Command::Cancel cancel;
    json::ObjectReader in(object, "struct Cancel");
    // Without "request_id" the cancel stays none.
    in.optional("request_id", cancel.request_id).errors_at_end();
    TRY(in.finish());
    return Command(std::move(cancel));
  }
  if (tag == "status") return Command(Command::Status{});
  if (tag == "shutdown") return Command(Command::Shutdown{});
  return unknown_variant(object, tag, kCommandTypes);
}

Result<ResultPayload> read_result(const json::Value& object) {
  const std::string tag = TRY(variant_tag(object));
  if (tag == "synthesis") {
    ResultPayload::Synthesis s;
    json::ObjectReader in(object, "struct Synthesis");
    in.required("output", s.output)
        .required("sample_rate", s.sample_rate)
        .required("samples", s.samples)
        .required("audio_seconds", s.audio_seconds)
        .required("load_milliseconds", s.load_milliseconds)
        .required("synthesis_milliseconds", s.synthesis_milliseconds)
        .errors_at_end();
    TRY(in.finish());
    return ResultPayload(std::move(s));
  }
  if (tag == "status") {
    ResultPayload::Status s;
    json::ObjectReader in(object, "struct Status");
    in.required("running", s.running)
        .required("pid", s.pid)
        .required("model", s.model)
        .optional("language", s.language)
        .required("sample_rate", s.sample_rate)
        .required("backend", s.backend)
        .optional("audio", s.audio)
        .errors_at_end();
    TRY(in.finish());
    // Keys are sorted after reading, so a parsed status equals one built with sorted values and
    // writes back the same. "audio" is optional and keeps its default when absent.
    s.backend.sort_keys();
    s.audio.sort_keys();
    return ResultPayload(std::move(s));
  }
  if (tag == "cancelled") {
    ResultPayload::Cancelled c;
    json::ObjectReader in(object, "struct Cancelled");
    in.optional("request_id", c.request_id).required("count", c.count).errors_at_end();
    TRY(in.finish());
    return ResultPayload(std::move(c));
  }
  if (tag == "shutdown") return ResultPayload(ResultPayload::Shutdown{});
  if (tag == "error") {
    ResultPayload::Error e;
    json::ObjectReader in(object, "struct Error");
    in.required("code", e.code).required("message", e.message).errors_at_end();
    TRY(in.finish());
    return ResultPayload(std::move(e));
  }
  return unknown_variant(object, tag, kResultTypes);
}

}  // namespace

// The name comes from the active alternative's index, which relies on the array order matching the
// variant.
std::string_view Command::type() const { return kCommandTypes[value.index()]; }

std::string_view ResultPayload::type() const { return kResultTypes[value.index()]; }

// "protocol" and "id" are checked before the command, so their errors come first. The version is
// not compared here; read_request does that.
Result<Request> Request::from_json(std::string_view text) {
  json::Value object = TRY(json::parse(text));
  Request request;
  json::ObjectReader in(object, "struct Request");
  in.required("protocol", request.protocol).required("id", request.id);
  TRY(in.finish());
  // The same parsed object is read again for the flattened command members.
  request.command = TRY(read_command(object));
  return request;
}

Result<std::string> Request::to_json() const {
  // Insertion order is protocol, id and then the command's members. No sorting follows, which
  // gives the declared order.
  json::Value out = json::Value::object({{"protocol", protocol}, {"id", id}});
  add_command_members(out, command);
  return json::write_compact(out);
}

// Only the result is written, without "protocol" and "id", and its keys keep insertion order.
Result<std::string> ResultPayload::to_pretty() const {
  json::Value out = json::Value::object();
  add_result_members(out, *this);
  return json::write_pretty(out);
}

json::Value ResultPayload::to_value() const {
  json::Value out = json::Value::object();
  add_result_members(out, *this);
  // Unlike to_pretty, keys are sorted at every level.
  out.sort_keys();
  return out;
}

Response Response::error(std::string_view id, std::string_view code, std::string_view message) {
  return Response{kProtocolVersion, std::string(id),
                  ResultPayload::Error{std::string(code), std::string(message)}};
}

Response Response::error(std::string_view id, std::string_view code, const kestrune::Error& error) {
  return Response::error(id, code, error.outermost());
}

// The same two-stage reading as Request::from_json, with read_result choosing the tagged part.
Result<Response> Response::from_json(std::string_view text) {
  json::Value object = TRY(json::parse(text));
  Response response;
  json::ObjectReader in(object, "struct Response");
  in.required("protocol", response.protocol).required("id", response.id);
  TRY(in.finish());
  response.result = TRY(read_result(object));
  return response;
}

Result<std::string> Response::to_json() const {
  json::Value out = json::Value::object({{"protocol", protocol}, {"id", id}});
  add_result_members(out, result);
  return json::write_compact(out);
}

}  // namespace kestrune::protocol
