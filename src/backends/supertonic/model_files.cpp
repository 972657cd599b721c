/*
 * Reads and checks a model's files on disk and gathers them into a front end plus the four graph
 * paths. load_frontend first checks the configured family, language and step count. It then reads
 * tts.json and checks its dimensions, reads the Unicode indexer, and reads every voice style file
 * into one concatenated VoiceStyle. Last, it parses the seed and silence options and resolves each
 * graph's path. Every JSON file is read through read_whole_file under one size cap.
 * SupertonicFrontend::load wraps the whole load, so running out of memory comes back as an error
 * instead of an exception.
 */
#include "backends/supertonic/model_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include "backends/supertonic/static_shapes.hpp"
#include "base/fd.hpp"
#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/regular_file.hpp"
#include "base/text.hpp"

namespace kestrune::supertonic {

namespace {

// The message of a failed narrowing integer conversion.
constexpr std::string_view kIntegerConversion = "out of range integral type conversion attempted";

// The model section's Supertonic file keys, read in one place.
struct ConfiguredFiles {
  std::string_view tts_json;
  std::string_view unicode_indexer;
  std::string_view voice_style;
  // Each graph's configured file is paired with its Graph key, so load_frontend resolves all four
  // paths in one loop.
  std::array<std::pair<Graph, std::string_view>, 4> graphs;
};

ConfiguredFiles configured_files(const config::ModelConfig& model) {
  const config::SupertonicFiles& files = model.supertonic;
  return ConfiguredFiles{files.tts_json,
                         files.unicode_indexer,
                         files.voice_style,
                         {{{Graph::DurationPredictor, files.duration_predictor},
                           {Graph::TextEncoder, files.text_encoder},
                           {Graph::VectorEstimator, files.vector_estimator},
                           {Graph::Vocoder, files.vocoder}}}};
}

// Paths shown in messages go through lossy_utf8, so a path that is not UTF-8 still prints.
std::string display(std::string_view path) { return text::lossy_utf8(path); }

// The JSON files of a model: tts.json holds about a kilobyte, a voice style and the indexer a few
// hundred (an indexer over every code point would still hold under 8 MiB). The limit keeps a wrong
// path (a link to /dev/zero, a huge file) from taking the program's memory; a custom model
// directory may well be made of links.
constexpr std::uint64_t kModelJsonLimit = 32 * 1024 * 1024;

Result<std::string> read_whole_file(const std::string& path) {
  // A failed read gets the context "read <path>" on top of read_regular's own error.
  return TRY(read_regular(path, FileRules::user(kModelJsonLimit)), "read " + display(path));
}

// stat follows symbolic links, so a link to a regular file counts as one.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Like is_regular_file, it follows links, so the style directory may be a link.
bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<AeConfig> read_ae(const json::Value& v) {
  AeConfig ae;
  json::ObjectReader in(v, "struct AeConfig");
  in.required("sample_rate", ae.sample_rate).required("base_chunk_size", ae.base_chunk_size);
  TRY(in.finish());
  return ae;
}

Result<TtlConfig> read_ttl(const json::Value& v) {
  TtlConfig ttl;
  json::ObjectReader in(v, "struct TtlConfig");
  in.required("chunk_compress_factor", ttl.chunk_compress_factor)
      .required("latent_dim", ttl.latent_dim);
  TRY(in.finish());
  return ttl;
}

Result<StyleComponentFile> read_component(const json::Value& v) {
  StyleComponentFile c;
  json::ObjectReader in(v, "struct StyleComponentFile");
  in.required("type", c.type).required("dims", c.dims).required("data", c.data);
  TRY(in.finish());
  return c;
}

std::string format_dims(const std::vector<std::uint64_t>& dims) {
  return fmt::format("[{}]", fmt::join(dims, ", "));
}

// Reads the ten voice files of `directory` in index order into one VoiceStyle.
Result<VoiceStyle> read_voice_styles(const std::string& directory) {
  VoiceStyle styles;
  // Files are read in kVoiceNames order, and voice index n is the n-th name; changing that order
  // renumbers the voices.
  for (std::string_view voice : kVoiceNames) {
    const std::string path = paths::join(directory, std::string(voice) + ".json");
    const std::string shown = display(path);
    const std::string contents = TRY(read_whole_file(path));
    const VoiceStyleFile file =
        TRY(VoiceStyleFile::parse(contents), "parse official Supertonic voice style " + shown);
    auto [ttl_shape, ttl_data] = TRY(flatten_style_component(shown, "style_ttl", file.style_ttl));
    auto [dp_shape, dp_data] = TRY(flatten_style_component(shown, "style_dp", file.style_dp));
    // The first file sets both shapes; every later file must match them in all three dimensions.
    if (styles.voice_count == 0) {
      styles.ttl_shape = ttl_shape;
      styles.dp_shape = dp_shape;
    } else if (ttl_shape != styles.ttl_shape || dp_shape != styles.dp_shape) {
      return fail(fmt::format("{} does not match the other voice style dimensions", shown));
    }
    // Appending in order places voice n's data at n times the block size, which voice_block relies
    // on.
    styles.style_ttl_data.insert(styles.style_ttl_data.end(), ttl_data.begin(), ttl_data.end());
    styles.style_dp_data.insert(styles.style_dp_data.end(), dp_data.begin(), dp_data.end());
    ++styles.voice_count;
  }
  const auto count = static_cast<std::int64_t>(styles.voice_count);
  // The leading dimension, 1 in each file, becomes the voice count: N files of [1, 50, 256] give
  // [N, 50, 256].
  styles.ttl_shape[0] = count;
  styles.dp_shape[0] = count;
  return styles;
}

Result<LoadedFrontend> load_frontend(const config::Config& config,
                                     const paths::AppPaths& app_paths) {
  const config::ModelConfig& model = config.model;
  // The model section first: a wrong family or language says more than a missing file would.
  if (model.family != "supertonic")
    return fail("direct OpenVINO supports Supertonic models; configured family is " +
                text::quoted(model.family));
  bool known_language = false;
  // A plain scan of kLanguages; the comparison is exact and case-sensitive.
  for (std::string_view code : kLanguages)
    known_language = known_language || code == model.language;
  if (!known_language)
    return fail(fmt::format("Supertonic language {} is unsupported; use one of {}",
                            text::quoted(model.language), fmt::join(kLanguages, ", ")));
  // Zero steps would mean the denoising loop never runs.
  if (model.steps < 1) return fail("Supertonic generation steps must be greater than zero");

  const std::string directory = config.model_directory(app_paths);
  const ConfiguredFiles files = configured_files(model);

  LoadedFrontend loaded;
  SupertonicFrontend& frontend = loaded.frontend;

  // Each path is resolved and checked as a regular file before anything is read from it.
  const std::string tts_path = TRY(asset_path(directory, files.tts_json));
  const std::string tts_text = TRY(read_whole_file(tts_path));
  frontend.tts = TRY(TtsFileConfig::parse(tts_text), "parse " + display(tts_path));
  // A parse succeeds on any integers; the range and overflow checks come separately, here.
  TRY(frontend.tts.check());

  const std::string indexer_path = TRY(asset_path(directory, files.unicode_indexer));
  frontend.indexer = TRY(read_indexer(indexer_path));

  // A blank setting is refused before any path is joined.
  if (!text::has_non_white_space(files.voice_style))
    return fail("required Supertonic voice style directory is not configured");
  const std::string style_directory = paths::join(directory, files.voice_style);
  if (!is_directory(style_directory))
    return fail("required Supertonic voice style directory is missing: " +
                display(style_directory));
  frontend.styles = TRY(read_voice_styles(style_directory));

  // Both options are optional. Without them, the seed stays unset, giving unseeded noise, and the
  // silence keeps its default.
  if (auto it = model.options.find("seed"); it != model.options.end())
    frontend.seed = TRY(parse_seed_option(it->second));
  if (auto it = model.options.find("silence_duration"); it != model.options.end())
    frontend.silence_duration = TRY(parse_silence_option(it->second));
  // Checked after parsing, so the default value is covered too. "inf" and "nan" parse but are
  // refused here, as is anything above 10 seconds.
  if (!std::isfinite(frontend.silence_duration) || frontend.silence_duration < 0.0f ||
      frontend.silence_duration > 10.0f)
    return fail("model.options.silence_duration must be between 0 and 10 seconds");

  // A missing graph file fails here, before any graph is compiled.
  for (const auto& [graph, configured] : files.graphs)
    loaded.graph_paths[graph] = TRY(asset_path(directory, configured));

  frontend.language = model.language;
  frontend.steps = model.steps;
  return loaded;
}

}  // namespace

Result<TtsFileConfig> TtsFileConfig::parse(std::string_view json_text) {
  const json::Value v = TRY(json::parse(json_text));
  TtsFileConfig tts;
  json::ObjectReader in(v, "struct TtsFileConfig");
  // The nested objects go through read_ae and read_ttl, which have readers of their own.
  in.required("ae", tts.ae, read_ae).required("ttl", tts.ttl, read_ttl);
  TRY(in.finish());
  return tts;
}

Result<void> TtsFileConfig::check() const {
  // Every dimension must be positive before the products below are formed.
  if (ae.sample_rate <= 0 || ae.base_chunk_size <= 0 || ttl.chunk_compress_factor <= 0 ||
      ttl.latent_dim <= 0)
    return fail("Supertonic tts.json contains non-positive synthesis dimensions");
  // The generation loop multiplies these; refusing here keeps its arithmetic exact.
  std::int64_t product = 0;
  // The first product is only tested for overflow, because the second call overwrites it. The
  // second product, chunk_compress_factor times latent_dim, must also stay in range once
  // multiplied by kMaxLatentLength.
  if (__builtin_mul_overflow(ae.base_chunk_size, ttl.chunk_compress_factor, &product) ||
      __builtin_mul_overflow(ttl.chunk_compress_factor, ttl.latent_dim, &product) ||
      __builtin_mul_overflow(product, kMaxLatentLength, &product))
    return fail("Supertonic tts.json synthesis dimensions are too large");
  return {};
}

Result<VoiceStyleFile> VoiceStyleFile::parse(std::string_view json_text) {
  const json::Value v = TRY(json::parse(json_text));
  VoiceStyleFile file;
  json::ObjectReader in(v, "struct VoiceStyleFile");
  in.required("style_ttl", file.style_ttl, read_component)
      .required("style_dp", file.style_dp, read_component);
  TRY(in.finish());
  return file;
}

Result<std::string> asset_path(std::string_view model_directory, std::string_view configured) {
  // White-space-only settings count as unset.
  if (!text::has_non_white_space(configured))
    return fail("required Supertonic asset path is not configured");
  std::string path = paths::join(model_directory, configured);
  if (!is_regular_file(path)) return fail("required Supertonic asset is missing: " + display(path));
  return path;
}

Result<std::vector<std::int32_t>> parse_indexer(std::string_view path, std::string_view json_text) {
  const std::string shown = display(path);
  // Indices are parsed as int64 first, so a value outside the int32 range is reported as such
  // rather than as a parse error.
  const std::vector<std::int64_t> wide = TRY(json::read<std::vector<std::int64_t>>(json_text),
                                             "parse official Supertonic indexer " + shown);
  // An empty indexer would leave no character with an id.
  if (wide.empty()) return fail(shown + " contains an empty Unicode indexer");
  std::vector<std::int32_t> ids;
  ids.reserve(wide.size());
  for (std::int64_t id : wide) {
    if (id < std::numeric_limits<std::int32_t>::min() ||
        id > std::numeric_limits<std::int32_t>::max())
      return fail(
          Error(std::string(kIntegerConversion)).context("Supertonic Unicode index exceeds i32"));
    ids.push_back(static_cast<std::int32_t>(id));
  }
  return ids;
}

Result<std::vector<std::int32_t>> read_indexer(const std::string& path) {
  const std::string contents = TRY(read_whole_file(path));
  return parse_indexer(path, contents);
}

Result<std::pair<std::array<std::int64_t, 3>, std::vector<float>>> flatten_style_component(
    std::string_view path, std::string_view name, const StyleComponentFile& component) {
  // The type must be exactly "float32", with exactly three dimensions.
  if (component.type != "float32" || component.dims.size() != 3)
    return fail(fmt::format("{} {} must declare three float32 dimensions", path, name));
  std::array<std::int64_t, 3> shape{};
  for (std::size_t i = 0; i < 3; ++i) {
    // dims are unsigned in the file; values above the int64 maximum cannot become shape entries.
    if (component.dims[i] > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail(std::string(kIntegerConversion));
    shape[i] = static_cast<std::int64_t>(component.dims[i]);
  }
  const std::string dims = format_dims(component.dims);
  // The batch must be 1 and the other two dimensions non-zero.
  if (shape[0] != 1 || shape[1] == 0 || shape[2] == 0)
    return fail(fmt::format("{} {} has invalid dimensions {}", path, name, dims));
  // Compare the data with the dimensions before multiplying them: a claimed size proves nothing.
  const auto rows = static_cast<std::uint64_t>(shape[1]);
  const auto columns = static_cast<std::uint64_t>(shape[2]);
  // The data must be exactly one matrix of rows by columns: dims [1, 2, 3] need [[[a, b, c], [d,
  // e, f]]].
  bool matches = component.data.size() == 1 && component.data[0].size() == rows;
  if (matches)
    for (const auto& row : component.data[0]) matches = matches && row.size() == columns;
  if (!matches)
    return fail(fmt::format("{} {} data does not match its dimensions {}", path, name, dims));
  std::vector<float> flat;
  // The reserve is reached only after the data has been shown to hold rows times columns values.
  flat.reserve(rows * columns);
  for (const auto& row : component.data[0]) {
    for (float x : row) {
      // One NaN or infinite value rejects the whole component.
      if (!std::isfinite(x))
        return fail(fmt::format("{} {} contains a non-finite value", path, name));
      flat.push_back(x);
    }
  }
  return std::pair{shape, std::move(flat)};
}

Result<std::uint64_t> parse_seed_option(std::string_view value) {
  // The error text from parse_u64 is kept and wrapped with the option's name.
  auto seed = text::parse_u64(value);
  if (!seed)
    return fail(Error(std::string(text::describe(seed.error())))
                    .context("model.options.seed must be an unsigned integer"));
  return *seed;
}

namespace {

// A decimal float: optional sign, then "inf", "infinity" or "nan" in any case, or digits with an
// optional fraction (at least one digit on either side of the point) and an optional exponent.
// No white space anywhere. Magnitudes beyond the float range become infinity or zero.
Result<float> parse_decimal_float(std::string_view s) {
  if (s.empty()) return fail("cannot parse float from empty string");
  const Error invalid("invalid float literal");
  bool negative = false;
  std::string_view body = s;
  // The sign is taken off first, so "-inf" and "+1.5" reach the checks below without it.
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  const std::string lower = text::to_ascii_lower(body);
  if (lower == "inf" || lower == "infinity")
    return negative ? -std::numeric_limits<float>::infinity()
                    : std::numeric_limits<float>::infinity();
  // The sign is dropped for NaN; "-nan" gives a positive quiet NaN.
  if (lower == "nan") return std::numeric_limits<float>::quiet_NaN();
  std::size_t i = 0;
  std::size_t digits = 0;
  auto is_digit = [&](std::size_t k) {
    return k < body.size() && body[k] >= '0' && body[k] <= '9';
  };
  while (is_digit(i)) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (is_digit(i)) ++i, ++digits;
  }
  if (digits == 0) return fail(invalid);
  bool negative_exponent = false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    // Only the exponent's sign is remembered; it decides whether an out-of-range value becomes
    // zero or infinity.
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) negative_exponent = body[i++] == '-';
    if (!is_digit(i)) return fail(invalid);
    while (is_digit(i)) ++i;
  }
  // Anything left over, such as trailing white space or "1.5s", is refused.
  if (i != body.size()) return fail(invalid);
  float x = 0.0f;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), x);
  // from_chars leaves x unchanged when out of range, so it is set here: "1e-50" gives 0 and "1e50"
  // gives infinity.
  if (ec == std::errc::result_out_of_range)
    x = negative_exponent ? 0.0f : std::numeric_limits<float>::infinity();
  else if (ec != std::errc() || end != body.data() + body.size())
    return fail(invalid);
  // Applying the sign after parsing means "-0" gives negative zero.
  return negative ? -x : x;
}

}  // namespace

Result<float> parse_silence_option(std::string_view value) {
  // The parse error is kept and given the option's name as context.
  auto seconds = parse_decimal_float(value);
  if (!seconds)
    return fail(
        std::move(seconds.error()).context("model.options.silence_duration must be a number"));
  return *seconds;
}

Result<LoadedFrontend> SupertonicFrontend::load(const config::Config& config,
                                                const paths::AppPaths& paths) {
  try {
    // Allocation failures while reading or parsing any model file come back as one error message.
    return load_frontend(config, paths);
  } catch (const std::bad_alloc&) {
    return fail("not enough memory to load the Supertonic model files");
  } catch (const std::length_error&) {
    return fail("not enough memory to load the Supertonic model files");
  }
}

}  // namespace kestrune::supertonic
