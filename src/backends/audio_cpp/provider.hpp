#pragma once
// The binding to the audio.cpp provider library: opening it, resolving every `audiocpp_` entry
// point before any is called, the interface version rule, the status convention and option
// objects. Only the worker and probe children ever load it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "base/dynlib.hpp"
#include "base/error.hpp"

namespace kestrune::audio_cpp {

// Passed by pointer to audiocpp_model_load.
struct ModelConfig {
  const char* family = nullptr;
  std::uint64_t reserved[3] = {0, 0, 0};
};

// Passed by pointer to audiocpp_session_create.
struct NativeBackendConfig {
  const char* backend = nullptr;
  std::int32_t device = 0;
  std::int32_t threads = 0;
};

// The open provider and its entry points, all resolved and the version accepted.
struct Api {
  using AbiVersion = std::uint32_t (*)();
  using LastError = const char* (*)();
  using OptionsCreate = void* (*)();
  using OptionsSet = std::int32_t (*)(void*, const char*, const char*);
  using OptionsFree = void (*)(void*);
  using RegistryCreate = std::int32_t (*)(const char*, void**);
  using RegistryFree = void (*)(void*);
  using ModelLoad = std::int32_t (*)(void*, const char*, const ModelConfig*, void*, void**);
  using ModelFree = void (*)(void*);
  using ModelSupports = std::int32_t (*)(void*, const char*, const char*);
  using SessionCreate = std::int32_t (*)(void*, const char*, const char*,
                                         const NativeBackendConfig*, void*, void**);
  using SessionFree = void (*)(void*);
  using SessionRun = std::int32_t (*)(void*, void*, void**);
  using RequestCreate = void* (*)();
  using RequestFree = void (*)(void*);
  using RequestSetText = std::int32_t (*)(void*, const char*, const char*);
  using RequestSetVoiceId = std::int32_t (*)(void*, const char*);
  using RequestSetSpeakingRate = std::int32_t (*)(void*, float);
  using RequestSetOption = std::int32_t (*)(void*, const char*, const char*);
  using ResultAudio = std::int32_t (*)(void*, const float**, std::size_t*, std::int32_t*,
                                       std::int32_t*);
  using ResultFree = void (*)(void*);

  DynLib library;
  AbiVersion abi_version = nullptr;
  LastError last_error = nullptr;
  OptionsCreate options_create = nullptr;
  OptionsSet options_set = nullptr;
  OptionsFree options_free = nullptr;
  RegistryCreate registry_create = nullptr;
  RegistryFree registry_free = nullptr;
  ModelLoad model_load = nullptr;
  ModelFree model_free = nullptr;
  ModelSupports model_supports = nullptr;
  SessionCreate session_create = nullptr;
  SessionFree session_free = nullptr;
  SessionRun session_run = nullptr;
  RequestCreate request_create = nullptr;
  RequestFree request_free = nullptr;
  RequestSetText request_set_text = nullptr;
  RequestSetVoiceId request_set_voice_id = nullptr;
  RequestSetSpeakingRate request_set_speaking_rate = nullptr;
  RequestSetOption request_set_option = nullptr;
  ResultAudio result_audio = nullptr;
  ResultFree result_free = nullptr;

  // Opens `path` as given and resolves all entry points, then checks the interface version.
  static Result<Api> load(const std::string& path);

  // Status 0 is success; otherwise "audio.cpp <operation> failed (<status>): <detail>".
  Result<void> check(std::int32_t status, std::string_view operation) const;
};

// Resolves one entry point: "resolve native symbol <name>" over the loader's message.
Result<void*> load_symbol(const DynLib& library, const char* name);

// Accepts 0.x with x >= 1 (major in bits 16 and up, minor in bits 8..15, patch in bits 0..7).
Result<void> validate_abi(std::uint32_t version);

// An option object filled from `entries` in key order; nullptr for an empty map. The caller frees
// it (null included) with options_free right after the call that consumed it.
Result<void*> create_option_map(const Api& api, const std::map<std::string, std::string>& entries,
                                std::string_view scope);

}  // namespace kestrune::audio_cpp
