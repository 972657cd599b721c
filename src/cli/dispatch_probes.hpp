#pragma once
// The hidden probe roles: the isolated audio.cpp provider probe, the isolated runtime probe and
// the isolated NPU cache compile.
#include "base/error.hpp"
#include "cli/command_line.hpp"

namespace kestrune::cli {

Result<void> run_audiocpp_probe(const TopCommand::AudioCppProbe& args);
Result<void> run_inventory_probe(const TopCommand::InventoryProbe& args);
Result<void> run_npu_precompile(const TopCommand::NpuPrecompile& args);

}  // namespace kestrune::cli
