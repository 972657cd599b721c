/*
 * Describes each setup subcommand as one alternative of a variant. Each alternative is a plain
 * struct of parsed option values with defaulted equality, so two parsed commands compare member by
 * member.
 */
#pragma once
// The setup subcommands with their options, as the command line hands them to the setup entry.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "setup/install/progress.hpp"

namespace kestrune::setup {

using model::ProgressFormat;

struct SetupCommand {
  struct Audio {
    std::optional<std::string> device;
    bool apply = false;
    bool test = false;
    bool operator==(const Audio&) const = default;
  };
  struct Check {
    bool json = false;
    bool operator==(const Check&) const = default;
  };
  struct Cache {
    bool prepare = false;
    bool json = false;
    bool operator==(const Cache&) const = default;
  };
  // An unset model makes the router take the model from the loaded configuration.
  struct All {
    std::optional<std::string> model;
    std::optional<std::filesystem::path> source;
    std::optional<std::string> accept_license;
    ProgressFormat progress_format = ProgressFormat::Human;
    bool operator==(const All&) const = default;
  };
  // check_urls is handled before every other option. Any of list, json, download, set, verify or
  // source makes the command scripted and skips the guided menu.
  struct Model {
    bool list = false;
    bool json = false;
    std::optional<std::string> download;
    std::optional<std::string> set;
    std::optional<std::string> verify;
    std::optional<std::filesystem::path> source;
    std::optional<std::string> accept_license;
    bool check_urls = false;
    std::optional<std::string> url_prefix;
    bool no_activate = false;
    ProgressFormat progress_format = ProgressFormat::Human;
    bool operator==(const Model&) const = default;
  };
  // An explicit selection is applied only when runtime and device are both given. dir alone reuses
  // the configured runtime and device.
  struct Runtime {
    bool json = false;
    std::optional<std::string> runtime;
    std::optional<std::string> device;
    std::optional<std::uint32_t> device_id;
    std::optional<std::filesystem::path> dir;
    bool apply = false;
    bool operator==(const Runtime&) const = default;
  };
  // status is tested before uninstall, so giving both only reports the status. no_start installs
  // the unit without starting it.
  struct Systemd {
    bool uninstall = false;
    bool status = false;
    bool no_start = false;
    bool operator==(const Systemd&) const = default;
  };
  struct Menu {
    bool uninstall = false;
    bool status = false;
    bool operator==(const Menu&) const = default;
  };
  // The alternative held picks the route in run_setup, which has a branch for each of the eight.
  std::variant<Audio, Check, Cache, All, Model, Runtime, Systemd, Menu> value;
  bool operator==(const SetupCommand&) const = default;
};

}  // namespace kestrune::setup
