#pragma once
// The seven graph and data files of a Supertonic model, named the same way by the [model] table,
// the catalog's rows and the catalog's records.
#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace kestrune::config {

// Paths relative to the model directory; an empty one is not set. `Text` is std::string, or
// std::string_view in data compiled into the program.
template <typename Text>
struct SupertonicFilesOf {
  Text duration_predictor{};
  Text text_encoder{};
  Text vector_estimator{};
  Text vocoder{};
  Text tts_json{};
  Text unicode_indexer{};
  Text voice_style{};

  using Member = Text SupertonicFilesOf::*;
  // The key of each field, in the order every writer puts them.
  static constexpr std::array<std::pair<std::string_view, Member>, 7> keys() {
    return {{
        {"duration_predictor", &SupertonicFilesOf::duration_predictor},
        {"text_encoder", &SupertonicFilesOf::text_encoder},
        {"vector_estimator", &SupertonicFilesOf::vector_estimator},
        {"vocoder", &SupertonicFilesOf::vocoder},
        {"tts_json", &SupertonicFilesOf::tts_json},
        {"unicode_indexer", &SupertonicFilesOf::unicode_indexer},
        {"voice_style", &SupertonicFilesOf::voice_style},
    }};
  }

  // The same files held as another kind of text.
  template <typename Other>
  SupertonicFilesOf<Other> as() const {
    return {
        Other(duration_predictor), Other(text_encoder),    Other(vector_estimator), Other(vocoder),
        Other(tts_json),           Other(unicode_indexer), Other(voice_style)};
  }

  friend bool operator==(const SupertonicFilesOf&, const SupertonicFilesOf&) = default;
};

using SupertonicFiles = SupertonicFilesOf<std::string>;

}  // namespace kestrune::config
