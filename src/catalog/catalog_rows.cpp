// The built-in catalog, written once. Every pin here (size, digest, revision) is what the
// installer checks downloads against; changing one invalidates prepared NPU caches too.
#include "catalog/catalog_rows.hpp"

#include <array>

namespace kestrune::catalog::rows {
namespace {

// Digest of the OpenRAIL-M text carried in data/licenses/OpenRAIL-M.txt.
constexpr std::string_view kOpenRailDigest =
    "0d944a9110fed9a9602d60e0423a272903e7bd21ab060490774efc77c2275e9f";
// Digest of the composite Apache-2.0 text that license_text() writes for the Kokoro rows.
constexpr std::string_view kKokoroLicenseDigest =
    "712fbbaa9f98372c78959baf3863135d7c2cc421a7864ea8c0368d4e6995bdb3";

// Link to the Supertonic license under the hub base address; its commit in the path is the
// original_model_revision of both Supertonic rows, so both rows point at one fixed license text.
constexpr Link kSupertonicLicense{
    Site::hub,
    "supertone-oss-archive/supertonic-3/blob/aafc6e32416a594460b32413efc49d7fe4ce6d46/LICENSE"};
// Shared by both Kokoro rows; the path is resolved under the apache site's base address, not the
// hub.
constexpr Link kApacheLicense{Site::apache, "licenses/LICENSE-2.0"};

// Ids equal array positions, M1..M5 as 0..4 and F1..F5 as 5..9, and both Supertonic rows share
// this list. The names must stay in step with the ten voice_styles/<name>.json entries in
// kSupertonicOpenvinoFiles and with kPresets in voices.cpp, which checks exactly those files on
// disk.
constexpr std::array<Voice, 10> kSupertonicVoices{{
    {0, "M1"},
    {1, "M2"},
    {2, "M3"},
    {3, "M4"},
    {4, "M5"},
    {5, "F1"},
    {6, "F2"},
    {7, "F3"},
    {8, "F4"},
    {9, "F5"},
}};

// Ids equal array positions, 0..53, matching the 54 preset voices named in the GGUF row's
// description. If fewer initializers than the declared size were written, the remaining elements
// would be value-initialized with id 0 and an empty name, so the count and the entries must change
// together.
constexpr std::array<Voice, 54> kKokoroVoices{{
    {0, "af_alloy"},     {1, "af_aoede"},     {2, "af_bella"},     {3, "af_heart"},
    {4, "af_jessica"},   {5, "af_kore"},      {6, "af_nicole"},    {7, "af_nova"},
    {8, "af_river"},     {9, "af_sarah"},     {10, "af_sky"},      {11, "am_adam"},
    {12, "am_echo"},     {13, "am_eric"},     {14, "am_fenrir"},   {15, "am_liam"},
    {16, "am_michael"},  {17, "am_onyx"},     {18, "am_puck"},     {19, "am_santa"},
    {20, "bf_alice"},    {21, "bf_emma"},     {22, "bf_isabella"}, {23, "bf_lily"},
    {24, "bm_daniel"},   {25, "bm_fable"},    {26, "bm_george"},   {27, "bm_lewis"},
    {28, "ef_dora"},     {29, "em_alex"},     {30, "em_santa"},    {31, "ff_siwis"},
    {32, "hf_alpha"},    {33, "hf_beta"},     {34, "hm_omega"},    {35, "hm_psi"},
    {36, "if_sara"},     {37, "im_nicola"},   {38, "jf_alpha"},    {39, "jf_gongitsune"},
    {40, "jf_nezumi"},   {41, "jf_tebukuro"}, {42, "jm_kumo"},     {43, "pf_dora"},
    {44, "pm_alex"},     {45, "pm_santa"},    {46, "zf_xiaobei"},  {47, "zf_xiaoni"},
    {48, "zf_xiaoxiao"}, {49, "zf_xiaoyi"},   {50, "zm_yunjian"},  {51, "zm_yunxi"},
    {52, "zm_yunxia"},   {53, "zm_yunyang"},
}};

// The OpenVINO row offers only these two voices, and each needs a voices/<name>.bin entry in
// kKokoroOpenvinoFiles, because installed_kokoro checks model_dir/voices/<name>.bin for every
// voice of a GenAI row. The ids are local to this row: in kKokoroVoices the same names carry 3 and
// 16.
constexpr std::array<Voice, 2> kKokoroOpenvinoVoices{{{0, "af_heart"}, {1, "am_michael"}}};

// The file is saved as `path` in the model directory but fetched from repository_path, a subfolder
// of the row's artifact repository. Designated initializers are used so that release_asset stays
// empty.
constexpr std::array<File, 1> kSupertonicGgufFiles{{
    {.path = "supertonic-3-orig.gguf",
     .size = 454072836,
     .sha256 = "af814486a0bc9513fb36afabd9b1155ad14fb2c36a107ac6ffe62ea9adafb662",
     .repository_path = "Supertonic-3-GGUF/supertonic-3-orig.gguf"},
}};

// Six graph and config files, whose paths the row's supertonic fields name one by one, plus one
// voice style per name in kSupertonicVoices. Positional initializers fill only path, size and
// sha256, so each file is fetched from its own path in the artifact repository at
// artifact_revision.
constexpr std::array<File, 16> kSupertonicOpenvinoFiles{{
    {"onnx/duration_predictor.onnx", 3700147,
     "c3eb91414d5ff8a7a239b7fe9e34e7e2bf8a8140d8375ffb14718b1c639325db"},
    {"onnx/text_encoder.onnx", 36416150,
     "c7befd5ea8c3119769e8a6c1486c4edc6a3bc8365c67621c881bbb774b9902ff"},
    {"onnx/vector_estimator.onnx", 256534781,
     "883ac868ea0275ef0e991524dc64f16b3c0376efd7c320af6b53f5b780d7c61c"},
    {"onnx/vocoder.onnx", 101424195,
     "085de76dd8e8d5836d6ca66826601f615939218f90e519f70ee8a36ed2a4c4ba"},
    {"onnx/tts.json", 8253, "42078d3aef1cd43ab43021f3c54f47d2d75ceb4e75f627f118890128b06a0d09"},
    {"onnx/unicode_indexer.json", 277676,
     "9bf7346e43883a81f8645c81224f786d43c5b57f3641f6e7671a7d6c493cb24f"},
    {"voice_styles/M1.json", 291748,
     "e35604687f5d23694b8e91593a93eec0e4eca6c0b02bb8ed69139ab2ea6b0a5b"},
    {"voice_styles/M2.json", 292055,
     "b76cbf62bac707c710cf0ae5aba5e31eea1a6339a9734bfae33ab98499534a50"},
    {"voice_styles/M3.json", 290198,
     "ea1ac35ccb91b0d7ecad533a2fbd0eec10c91513d8951e3b25fbba99954e159b"},
    {"voice_styles/M4.json", 291522,
     "ca8eefad4fcd989c9379032ff3e50738adc547eeb5e221b82593a6d7b3bac303"},
    {"voice_styles/M5.json", 291469,
     "dd22b92740314321f8ae11c5e87f8dd60d060f15dd3a632b5adf77f471f77af2"},
    {"voice_styles/F1.json", 292046,
     "bbdec6ee00231c2c742ad05483df5334cab3b52fda3ba38e6a07059c4563dbc2"},
    {"voice_styles/F2.json", 292423,
     "7c722c6a72707b1a77f035d67f0d1351ba187738e06f7683e8c72b1df3477fc6"},
    {"voice_styles/F3.json", 290794,
     "12f6ef2573baa2defa1128069cb59f203e3ab67c92af77b42df8a0e3a2f7c6ab"},
    {"voice_styles/F4.json", 291808,
     "c2fa764c1225a76dfc3e2c73e8aa4f70d9ee48793860eb34c295fff01c2e032b"},
    {"voice_styles/F5.json", 291479,
     "45966e73316415626cf41a7d1c6f3b4c70dbc1ba2bee5c1978ef0ce33244fc8d"},
}};

// The model comes from a subfolder of the artifact repository. The phonemizer data instead carries
// a release_asset, so it is fetched below the release downloads base rather than from the hub.
constexpr std::array<File, 2> kKokoroGgufFiles{{
    {.path = "kokoro-82m-q8_0.gguf",
     .size = 189611360,
     .sha256 = "378abf37a0d086774f88e341165a51af631d09452ae37caed5e7cdc34c9889e6",
     .repository_path = "Kokoro-82M-GGUF/kokoro-82m-q8_0.gguf"},
    // The eSpeak NG 1.52.0 phonemizer data that the audio.cpp provider reads for Kokoro; we
    // publish it ourselves.
    {.path = "espeak-ng-data.bin",
     .size = 18383744,
     .sha256 = "dc913a1bcaf2929fb4f0dcad4260b22b5612b5ed259fa430e5b0feeff8db38cb",
     .release_asset = "v0.0.2/espeak-ng-data-1.52.0.bin"},
}};

constexpr std::array<File, 14> kKokoroOpenvinoFiles{{
    {"openvino_model.xml", 2551038,
     "a04d5d91e8d6f8d8c1ade28ad331b65827aa148e65515acb4c6725f876257fa5"},
    {"openvino_model.bin", 114025461,
     "c879cdd88275b9bfa25e51204d969013d701ea8699e15f99fd1957caf75a29ab"},
    {"openvino_config.json", 440,
     "93ae65d623c5448b13621720d342e046d6e32d727a1040df47c8ef9f11b65945"},
    {"config.json", 3170, "95ecf2f3c6f8dce3d3894fcf06b2640d8867e33d6a69fe68c6be457d4a5ec09c"},
    {"voices/af_heart.bin", 522240,
     "d583ccff3cdca2f7fae535cb998ac07e9fcb90f09737b9a41fa2734ec44a8f0b"},
    {"voices/am_michael.bin", 522240,
     "1d1f21dd8da39c30705cd4c75d039d265e9bc4a2a93ed09bc9e1b1225eb95ba1"},
    {"data/gb_gold.json", 2838552,
     "29e62f4b60261c88f7f3c2c7811ca3825978948090b72d2b27d565b729282f71"},
    {"data/gb_silver.json", 3663898,
     "48131e2d92ccc41655f4543e87e0f938e71463eb5a54be7f0693bb712ebb6bce"},
    {"data/ja_words.txt", 1921140,
     "a93a8e8aee24db307a32becb8bf01c4c2908ecf37e6c91f7a705fafdfeba67ff"},
    {"data/us_gold.json", 3000469,
     "dc414872a49a28ae6c141463d502fd945f3b2fde040484fdc47d00cc4612686f"},
    {"data/us_silver.json", 3099517,
     "de8f67be911bb6c659187b4a65fd966b6a30e56350e0f790d763210b053ac475"},
    {"data/vi_acronyms.json", 136822,
     "5da337cdde5231e72680fa4bf29f5dfe906f769492e9ee950ac2d73a28eba529"},
    {"data/vi_symbols.json", 1298,
     "d963c9261f6ae0211c5941a357dff58f3599b5db98ed38e4cc722bc67ffcb728"},
    {"data/vi_teencode.json", 10889,
     "e35baf886a44a92e08c5d900abbcf921eb69efa198821e2a9de85ca8f5dfa7f3"},
}};

// Two rows per family, one per backend. Designated initializers must follow Row's declaration
// order, and omitted fields keep their defaults. The GGUF rows name a single model_file and leave
// supertonic empty. The Supertonic OpenVINO row instead lists its graphs through supertonic. The
// Kokoro OpenVINO row uses supertonic only for voice_style. Only the two OpenVINO rows set
// openvino_capable and npu_capable, which compatible_with consults. Only the Supertonic rows
// require license acceptance. The Kokoro rows leave original_model_revision empty and use steps 0,
// and the Kokoro GGUF row also has no source_revision.
constexpr std::array<Row, 4> kModels{{
    {
        .id = "supertonic-3-gguf",
        .backend = "audiocpp",
        .family = "supertonic",
        .label = "Supertonic 3 · audio.cpp",
        .description = "Supertonic 3 original-precision GGUF for audio.cpp (31 languages)",
        .license = "OpenRAIL-M",
        .license_url = kSupertonicLicense,
        .license_status = "verified model license; conversion supplied by audio.cpp",
        .downloadable = true,
        .requires_acceptance = true,
        .source_revision = "09fe073ba154561f4474162e8bd4ab233a848eca",
        .artifact_repository = "audio-cpp/audio.cpp-gguf",
        .artifact_revision = "09fe073ba154561f4474162e8bd4ab233a848eca",
        .original_model_repository = "supertone-oss-archive/supertonic-3",
        .original_model_revision = "aafc6e32416a594460b32413efc49d7fe4ce6d46",
        .license_sha256 = kOpenRailDigest,
        .model_file = "supertonic-3-orig.gguf",
        .language = "en",
        .steps = 8,
        .voices = kSupertonicVoices,
        .openvino_capable = false,
        .npu_capable = false,
        .files = kSupertonicGgufFiles,
    },
    {
        .id = "supertonic-3-openvino",
        .backend = "supertonic",
        .family = "supertonic",
        .label = "Supertonic 3 · OpenVINO",
        .description = "Official Supertonic 3 ONNX graphs for direct OpenVINO (31 languages)",
        .license = "OpenRAIL-M",
        .license_url = kSupertonicLicense,
        .license_status = "official archived model files; explicit acceptance required",
        .downloadable = true,
        .requires_acceptance = true,
        .source_revision = "aafc6e32416a594460b32413efc49d7fe4ce6d46",
        .artifact_repository = "supertone-oss-archive/supertonic-3",
        .artifact_revision = "aafc6e32416a594460b32413efc49d7fe4ce6d46",
        .original_model_repository = "supertone-oss-archive/supertonic-3",
        .original_model_revision = "aafc6e32416a594460b32413efc49d7fe4ce6d46",
        .license_sha256 = kOpenRailDigest,
        .supertonic =
            {
                .duration_predictor = "onnx/duration_predictor.onnx",
                .text_encoder = "onnx/text_encoder.onnx",
                .vector_estimator = "onnx/vector_estimator.onnx",
                .vocoder = "onnx/vocoder.onnx",
                .tts_json = "onnx/tts.json",
                .unicode_indexer = "onnx/unicode_indexer.json",
                .voice_style = "voice_styles",
            },
        .language = "en",
        .steps = 5,
        .voices = kSupertonicVoices,
        .openvino_capable = true,
        .npu_capable = true,
        .files = kSupertonicOpenvinoFiles,
    },
    {
        .id = "kokoro-82m-gguf",
        .backend = "audiocpp",
        .family = "kokoro",
        .label = "Kokoro 82M · audio.cpp",
        .description = "Kokoro 82M multilingual GGUF (54 preset voices) for audio.cpp; Apache-2.0, "
                       "24 kHz output",
        .license = "Apache-2.0",
        .license_url = kApacheLicense,
        .license_status = "Apache-2.0 (tollarin/Kokoro-82M weights; GGUF packaged by audio.cpp)",
        .downloadable = true,
        .requires_acceptance = false,
        .artifact_repository = "audio-cpp/audio.cpp-gguf",
        .artifact_revision = "1b13cd58245c74e3ff4ca06925766c5ef7991bd4",
        .original_model_repository = "tollarin/Kokoro-82M",
        .license_sha256 = kKokoroLicenseDigest,
        .model_file = "kokoro-82m-q8_0.gguf",
        .language = "en",
        .steps = 0,
        .voices = kKokoroVoices,
        .openvino_capable = false,
        .npu_capable = false,
        .files = kKokoroGgufFiles,
    },
    {
        .id = "kokoro-82m-openvino",
        .backend = "kokoro-genai",
        .family = "kokoro",
        .label = "Kokoro 82M · OpenVINO GenAI",
        .description =
            "Intel Kokoro 82M INT8 IR for OpenVINO GenAI 2026.4+; two American English voices",
        .license = "Apache-2.0",
        .license_url = kApacheLicense,
        .license_status = "Apache-2.0 (Intel conversion of tollarin/Kokoro-82M)",
        .downloadable = true,
        .requires_acceptance = false,
        .source_revision = "9c035d0bfab136f0c1c525a5841d3411d7220c66",
        .artifact_repository = "OpenVINO/Kokoro-82M-int8-ov",
        .artifact_revision = "9c035d0bfab136f0c1c525a5841d3411d7220c66",
        .original_model_repository = "tollarin/Kokoro-82M",
        .license_sha256 = kKokoroLicenseDigest,
        .model_file = "openvino_model.xml",
        .supertonic = {.voice_style = "voices"},
        .language = "en-us",
        .steps = 0,
        .voices = kKokoroOpenvinoVoices,
        .openvino_capable = true,
        .npu_capable = true,
        .min_genai_version = "2026.4.0",
        .files = kKokoroOpenvinoFiles,
    },
}};

// Each kind string here must equal the backend field of the rows that use it: "audiocpp" serves
// both GGUF rows, "supertonic" and "kokoro-genai" one OpenVINO row each.
constexpr std::array<Backend, 3> kBackends{{
    {"audiocpp", "audio.cpp",
     "Portable GGUF synthesis through one complete native audio.cpp provider"},
    {"supertonic", "Direct OpenVINO",
     "Direct execution of official Supertonic ONNX graphs on Intel hardware"},
    {"kokoro-genai", "OpenVINO GenAI Kokoro",
     "Kokoro INT8 synthesis through OpenVINO GenAI 2026.4 or newer"},
}};

}  // namespace

// Both accessors return spans over namespace-scope constexpr arrays with static storage, so the
// spans stay valid for the whole program and give read-only access.
std::span<const Row> models() { return kModels; }
std::span<const Backend> backends() { return kBackends; }

}  // namespace kestrune::catalog::rows
