#pragma once
// The hidden probe roles: the isolated audio.cpp provider probe and the isolated runtime probe.
#include "base/error.hpp"
#include "cli/command_line.hpp"

namespace kestrune::cli {

Result<void> run_audiocpp_probe(const TopCommand::AudioCppProbe& args);
Result<void> run_inventory_probe(const TopCommand::InventoryProbe& args);

}  // namespace kestrune::cli
