/*
 * Implements the worker child: encoding and decoding its JSON spec, mapping voice indices to
 * provider voice ids, and driving the provider through Api handles. run_worker takes standard
 * output for frames, disables core dumps, decodes the spec and loads the library.
 * NativeEngine::start then creates the registry, model and session, in that order. serve reads
 * request frames and answers each generate request with an audio header and payload, or with an
 * error frame, until a shutdown request arrives. NativeRequest ties each request's native handles
 * to one loop turn, and NativeEngine frees the session, model and registry before its Api is
 * destroyed.
 */
#include "backends/audio_cpp/worker.hpp"

#include <fmt/format.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include "backends/audio_cpp/protocol.hpp"
#include "backends/audio_cpp/provider.hpp"
#include "base/fd.hpp"
#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/text.hpp"

namespace kestrune::audio_cpp {

namespace {

// Sample rate and voice count for each family. The counts match the voice tables below, and
// validate_audio_shape demands this sample rate of every result.
constexpr std::array<FamilyInfo, 2> families = {{
    {"supertonic", "supertonic", 44100, 10},
    {"kokoro", "kokoro_tts", 24000, 54},
}};

// Indices 0..9 map to M1..M5, then F1..F5, e.g. voice 5 is "F1".
constexpr std::array<std::string_view, 10> supertonic_voices = {"M1", "M2", "M3", "M4", "M5",
                                                                "F1", "F2", "F3", "F4", "F5"};

// The order defines the voice indices, e.g. 0 is "af_alloy" and 53 is "zm_yunyang". Each id's
// first byte selects its language in kokoro_language.
constexpr std::array<std::string_view, 54> kokoro_voices = {
    "af_alloy",    "af_aoede",  "af_bella",   "af_heart",      "af_jessica",  "af_kore",
    "af_nicole",   "af_nova",   "af_river",   "af_sarah",      "af_sky",      "am_adam",
    "am_echo",     "am_eric",   "am_fenrir",  "am_liam",       "am_michael",  "am_onyx",
    "am_puck",     "am_santa",  "bf_alice",   "bf_emma",       "bf_isabella", "bf_lily",
    "bm_daniel",   "bm_fable",  "bm_george",  "bm_lewis",      "ef_dora",     "em_alex",
    "em_santa",    "ff_siwis",  "hf_alpha",   "hf_beta",       "hm_omega",    "hm_psi",
    "if_sara",     "im_nicola", "jf_alpha",   "jf_gongitsune", "jf_nezumi",   "jf_tebukuro",
    "jm_kumo",     "pf_dora",   "pm_alex",    "pm_santa",      "zf_xiaobei",  "zf_xiaoni",
    "zf_xiaoxiao", "zf_xiaoyi", "zm_yunjian", "zm_yunxi",      "zm_yunxia",   "zm_yunyang",
};

// Strings handed to C must not hold NUL: a NUL would silently cut them short.
Result<void> no_nul(std::string_view value, std::string what) {
  // The position is the byte offset of the first NUL, e.g. "ab\0c" fails at position 2.
  auto at = value.find('\0');
  if (at == std::string_view::npos) return {};
  return fail(Error(fmt::format("nul byte found in provided data at position: {}", at))
                  .context(std::move(what)));
}

// The native request and result of one synthesis; the result goes before its request.
struct NativeRequest {
  explicit NativeRequest(const Api& api) : api(api) {}
  NativeRequest(const NativeRequest&) = delete;
  NativeRequest& operator=(const NativeRequest&) = delete;
  // Destruction releases both handles, so an early return from generate leaves nothing allocated.
  ~NativeRequest() { release(); }
  // The result is freed before its request. std::exchange nulls each pointer, so the destructor
  // running after serve's explicit release frees nothing twice.
  void release() {
    if (result) api.result_free(std::exchange(result, nullptr));
    if (request) api.request_free(std::exchange(request, nullptr));
  }
  // Refers to the engine's Api, which must outlive this object.
  const Api& api;
  void* request = nullptr;
  void* result = nullptr;
};

// The loaded provider state of one worker. Member order matters: the library (api) must close
// after every handle obtained from it is released.
class NativeEngine {
 public:
  NativeEngine(Api api, const FamilyInfo& family) : api_(std::move(api)), family_(family) {}
  NativeEngine(const NativeEngine&) = delete;
  NativeEngine& operator=(const NativeEngine&) = delete;
  // Handles are freed in reverse order of creation. Each one is skipped if start stopped before
  // creating it.
  ~NativeEngine() {
    if (session_) api_.session_free(session_);
    if (model_) api_.model_free(model_);
    if (registry_) api_.registry_free(registry_);
  }

  Result<void> start(const WorkerSpec& spec);
  const Api& api() const { return api_; }
  // The provider's samples for one request, checked. They are written to the parent straight
  // from the provider's result, which `held` keeps alive: no copy of a minute of audio is made.
  Result<std::span<const float>> generate(const GenerateRequest& request, NativeRequest& held);

 private:
  Api api_;
  // In run_worker this refers to an entry of the static families table, so it stays valid for the
  // engine's lifetime.
  const FamilyInfo& family_;
  void* registry_ = nullptr;
  void* model_ = nullptr;
  void* session_ = nullptr;
  std::string language_;
  std::int32_t steps_ = 0;
  // Copied from the spec after the NUL checks. They are applied to every request in the map's key
  // order.
  std::vector<std::pair<std::string, std::string>> request_options_;
};

Result<void> NativeEngine::start(const WorkerSpec& spec) {
  // Every string bound for a C call is checked for NUL before any native handle exists.
  TRY(no_nul(family_.provider_family, "provider family contains a NUL byte"));
  TRY(no_nul(spec.model, "model.file contains a NUL byte"));
  TRY(no_nul(spec.backend, "backend contains a NUL byte"));
  for (const auto& [key, value] : spec.request_options) {
    TRY(no_nul(key, "request option name contains a NUL byte"));
    TRY(no_nul(value, "request option value contains a NUL byte"));
    request_options_.emplace_back(key, value);
  }
  language_ = spec.language;
  steps_ = spec.steps;
  const std::string provider_family(family_.provider_family);

  // registry_ is filled through the out-parameter, so the destructor frees it even when a later
  // step fails.
  TRY(api_.check(api_.registry_create(nullptr, &registry_), "registry creation"));
  if (!registry_) return fail("audio.cpp registry creation returned a null handle");

  // The option map is freed right after model_load whether or not loading worked. The status is
  // checked only afterwards.
  void* load_options = TRY(create_option_map(api_, spec.load_options, "load"));
  ModelConfig model_config;
  model_config.family = provider_family.c_str();
  std::int32_t status =
      api_.model_load(registry_, spec.model.c_str(), &model_config, load_options, &model_);
  api_.options_free(load_options);
  TRY(api_.check(status, "model load"));
  if (!model_) return fail("audio.cpp model load returned a null handle");

  // Only an exact 1 counts as support. Any other return value fails.
  if (api_.model_supports(model_, "tts", "offline") != 1)
    return fail("model.file does not support offline TTS through audio.cpp");

  void* session_options = TRY(create_option_map(api_, spec.session_options, "session"));
  // backend's c_str stays valid for the call because spec outlives it. device and threads are
  // passed straight from the spec.
  NativeBackendConfig backend{spec.backend.c_str(), spec.device, spec.threads};
  status = api_.session_create(model_, "tts", "offline", &backend, session_options, &session_);
  api_.options_free(session_options);
  TRY(api_.check(status, "session creation"));
  if (!session_) return fail("audio.cpp session creation returned a null handle");
  return {};
}

Result<std::span<const float>> NativeEngine::generate(const GenerateRequest& request,
                                                      NativeRequest& held) {
  TRY(no_nul(request.text, "synthesis text contains a NUL byte"));
  // An out-of-range voice fails here, before any native request is created.
  std::string_view voice_id = TRY(engine_voice_id(family_, request.voice));
  TRY(no_nul(voice_id, "engine voice ID contains a NUL byte"));
  // For Kokoro, the language comes from the voice id, e.g. "bf_emma" gives "en-gb". Supertonic
  // uses the spec's language for every request.
  std::string language =
      family_.family == "kokoro" ? std::string(TRY(kokoro_language(voice_id))) : language_;
  TRY(no_nul(language, "request language contains a NUL byte"));
  const std::string voice(voice_id);

  // The handle is stored in held at once, so it is freed on every failure below.
  held.request = api_.request_create();
  if (!held.request) return fail("audio.cpp request creation returned a null handle");
  void* native_request = held.request;

  TRY(api_.check(api_.request_set_text(native_request, request.text.c_str(), language.c_str()),
                 "text configuration"));
  TRY(api_.check(api_.request_set_voice_id(native_request, voice.c_str()), "voice configuration"));
  TRY(api_.check(api_.request_set_speaking_rate(native_request, request.speed),
                 "speaking-rate configuration"));
  // Supertonic receives the step count as a string option, e.g. steps 10 becomes "10". It is set
  // before the user's request options, so a user option with the same name is set after it.
  if (family_.family == "supertonic") {
    const std::string steps = std::to_string(steps_);
    TRY(api_.check(api_.request_set_option(native_request, "num_inference_steps", steps.c_str()),
                   "generation-step configuration"));
  }
  for (const auto& [key, value] : request_options_) {
    TRY(api_.check(api_.request_set_option(native_request, key.c_str(), value.c_str()),
                   "request option configuration"));
  }
  // The result handle lands in held, so its samples stay valid until serve has written them.
  TRY(api_.check(api_.session_run(session_, native_request, &held.result), "synthesis"));
  if (!held.result) return fail("audio.cpp synthesis returned a null result handle");

  const float* samples = nullptr;
  std::size_t count = 0;
  std::int32_t rate = 0;
  std::int32_t channels = 0;
  TRY(api_.check(api_.result_audio(held.result, &samples, &count, &rate, &channels),
                 "audio result"));
  // The shape is checked before the span is built, so a null pointer or a zero count never reaches
  // the loop.
  TRY(validate_audio_shape(family_, samples, count, rate, channels));
  const std::span<const float> audio(samples, count);
  // Every sample is scanned, and one NaN or infinity rejects the whole result.
  for (float s : audio) {
    if (!std::isfinite(s)) return fail("audio.cpp returned non-finite PCM");
  }
  return audio;
}

// Every member value must be a JSON string. For a repeated key, insert_or_assign keeps the last
// value.
Result<std::map<std::string, std::string>> read_string_map(const json::Value& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "a map"));
  std::map<std::string, std::string> out;
  for (const json::Member& m : v.members()) {
    std::string value = TRY(json::from_value<std::string>(m.value));
    out.insert_or_assign(m.key, std::move(value));
  }
  return out;
}

// A read or write failure ends the loop with that error. A failed generate only produces an error
// frame, and the loop goes on.
Result<void> serve(NativeEngine& engine, std::int32_t sample_rate, ByteSource& in, ByteSink& out) {
  for (;;) {
    WorkerRequest request = TRY(read_request_frame(in));
    if (std::holds_alternative<ShutdownRequest>(request))
      return write_json_frame(out, ShutdownResponse{});
    // Each request gets a fresh NativeRequest. Its destructor frees the handles once the payload
    // has been written.
    NativeRequest held(engine.api());
    auto samples = engine.generate(std::get<GenerateRequest>(request), held);
    if (!samples) {
      // Released before the parent hears of the failure.
      held.release();
      TRY(write_json_frame(out, ErrorResponse{samples.error().render()}));
      continue;
    }
    // The header carries the sample rate and the sample count, so the reader knows how many floats
    // follow.
    TRY(write_json_frame(out, AudioResponse{sample_rate, samples->size()}));
    TRY(write_audio_payload(out, *samples));
  }
}

}  // namespace

Result<std::string> encode_spec(const WorkerSpec& spec) {
  // Only the paths get the UTF-8 check. The other strings go into json::Value as they are.
  auto check_path = [](std::string_view p) -> Result<void> {
    if (!text::is_valid_utf8(p)) return fail("path contains invalid UTF-8 characters");
    return {};
  };
  TRY(check_path(spec.library));
  for (const auto& d : spec.library_dirs) TRY(check_path(d));
  TRY(check_path(spec.model));
  json::Value v = json::Value::object({
      {"library", json::Value(spec.library)},
      {"library_dirs", json::Value::array_of(spec.library_dirs)},
      {"model", json::Value(spec.model)},
      {"backend", json::Value(spec.backend)},
      {"family", json::Value(spec.family)},
      {"device", json::Value(spec.device)},
      {"threads", json::Value(spec.threads)},
      {"language", json::Value(spec.language)},
      {"steps", json::Value(spec.steps)},
      {"load_options", json::Value::object_of(spec.load_options)},
      {"session_options", json::Value::object_of(spec.session_options)},
      {"request_options", json::Value::object_of(spec.request_options)},
  });
  return json::write_compact(v);
}

Result<WorkerSpec> decode_spec(std::string_view text) {
  json::Value v = TRY(json::parse(text));
  WorkerSpec spec;
  json::ObjectReader in(v, "struct WorkerSpec");
  // The three option maps go through read_string_map, so any non-string value is refused.
  in.required("library", spec.library)
      .required("library_dirs", spec.library_dirs)
      .required("model", spec.model)
      .required("backend", spec.backend)
      .required("family", spec.family)
      .required("device", spec.device)
      .required("threads", spec.threads)
      .required("language", spec.language)
      .required("steps", spec.steps)
      .required("load_options", spec.load_options, read_string_map)
      .required("session_options", spec.session_options, read_string_map)
      .required("request_options", spec.request_options, read_string_map);
  TRY(in.finish());
  return spec;
}

// A linear search of the two-entry table. The returned pointer refers to static storage.
const FamilyInfo* family_info(std::string_view family) {
  for (const auto& f : families)
    if (f.family == family) return &f;
  return nullptr;
}

Result<std::string_view> engine_voice_id(const FamilyInfo& family, std::int32_t voice) {
  // Taken as unsigned, so a negative voice is simply out of range.
  auto index = static_cast<std::uint32_t>(voice);
  // Any family name other than "kokoro" falls through to the Supertonic table. For example, voice
  // -1 becomes 4294967295 and fails the range check.
  if (family.family == "kokoro") {
    if (index >= kokoro_voices.size())
      return fail(fmt::format("voice {} is outside the Kokoro voice range 0..{}", voice,
                              kokoro_voices.size() - 1));
    return kokoro_voices[index];
  }
  if (index >= supertonic_voices.size())
    return fail(fmt::format("voice {} is outside the Supertonic speaker range 0..9", voice));
  return supertonic_voices[index];
}

Result<std::string_view> voice_name(std::string_view family, std::int32_t voice) {
  const FamilyInfo* info = family_info(family);
  if (!info)
    return fail(fmt::format("unsupported audio.cpp model family {}", text::quoted(family)));
  return engine_voice_id(*info, voice);
}

// Only the first byte is matched, e.g. "jf_alpha" gives "ja". An empty id or an unknown prefix
// fails.
Result<std::string_view> kokoro_language(std::string_view voice_id) {
  static constexpr std::array<std::pair<char, std::string_view>, 9> languages = {{
      {'a', "en-us"},
      {'b', "en-gb"},
      {'e', "es"},
      {'f', "fr"},
      {'h', "hi"},
      {'i', "it"},
      {'j', "ja"},
      {'p', "pt-br"},
      {'z', "zh"},
  }};
  if (!voice_id.empty()) {
    for (const auto& [prefix, tag] : languages)
      if (voice_id.front() == prefix) return tag;
  }
  return fail("Kokoro voice ID has no known language prefix");
}

Result<std::size_t> validate_audio_shape(const FamilyInfo& family, const float* samples,
                                         std::size_t count, std::int32_t sample_rate,
                                         std::int32_t channels) {
  // The checks run in this order, so the first mismatch is the one reported. The pointer is tested
  // only once the count is known to be in 1..max_pcm_samples.
  if (sample_rate != family.sample_rate)
    return fail(fmt::format("audio.cpp returned sample rate {}; expected {} for {}", sample_rate,
                            family.sample_rate, family.family));
  if (channels != 1)
    return fail(
        fmt::format("audio.cpp returned {} channels; Kestrune requires mono PCM", channels));
  if (count == 0) return fail("audio.cpp returned empty PCM");
  if (count > max_pcm_samples)
    return fail(
        fmt::format("audio.cpp returned {} PCM samples; limit is {}", count, max_pcm_samples));
  if (!samples) return fail("audio.cpp returned a null PCM pointer");
  return count;
}

Result<void> disable_core_dumps() {
  // Both calls are attempted. errno is saved right after each failure, before the next call can
  // change it.
  int dumpable_error = 0;
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) dumpable_error = errno;
  int rlimit_error = 0;
  rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) rlimit_error = errno;
  // One success is enough, since either setting alone prevents a core file.
  if (dumpable_error && rlimit_error)
    return fail(fmt::format(
        "disable audio.cpp worker core dumps: PR_SET_DUMPABLE failed: {}; RLIMIT_CORE failed: {}",
        Error::os(dumpable_error).render(), Error::os(rlimit_error).render()));
  return {};
}

Result<void> run_worker(std::string_view spec_text) {
  // Frames go to the private descriptor from take_standard_output. Requests arrive on standard
  // input.
  Fd frames = TRY(take_standard_output(), "audio.cpp worker");
  FdSink out(frames.get());
  FdSource in(STDIN_FILENO);

  // Unlike the spec and family errors below, this failure is also written as an error frame before
  // it is returned.
  if (auto off = disable_core_dumps(); !off) {
    TRY(write_json_frame(out, ErrorResponse{off.error().render()}));
    return off;
  }
  // A spec or family error is returned without an error frame.
  WorkerSpec spec = TRY(decode_spec(spec_text), "decode audio.cpp worker spec");
  const FamilyInfo* family = family_info(spec.family);
  if (!family)
    return fail(fmt::format("unsupported audio.cpp model family {}", text::quoted(spec.family)));

  // From here on a start-up failure is reported as an "error" frame before it is returned.
  auto report = [&](Error e) -> Result<void> {
    TRY(write_json_frame(out, ErrorResponse{e.render()}));
    return fail(std::move(e));
  };
  // The library is loaded only after the spec is decoded and the family is known.
  auto api = Api::load(spec.library);
  if (!api) return report(std::move(api).error());
  // The engine is held in an optional so it can be reset explicitly. After a failed start, its
  // handles are freed before the error frame is written; after serve, they are freed before
  // run_worker returns.
  std::optional<NativeEngine> engine;
  engine.emplace(std::move(*api), *family);
  if (auto started = engine->start(spec); !started) {
    Error e = std::move(started).error();
    engine.reset();
    return report(std::move(e));
  }
  // The ready frame announces the family table's sample rate and voice count, not values read from
  // the provider.
  TRY(write_json_frame(out, ReadyResponse{family->sample_rate, family->voices}));
  auto served = serve(*engine, family->sample_rate, in, out);
  engine.reset();
  return served;
}

}  // namespace kestrune::audio_cpp
