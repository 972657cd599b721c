#include "config/config_file.hpp"

#include <cerrno>
#include <utility>

namespace kestrune::config {
namespace {

thread_local ReadOnce* current_read = nullptr;

}  // namespace

ReadOnce::ReadOnce(std::string path, StopCheck stop)
    : path_(std::move(path)), stop_(stop), previous_(current_read) {
  current_read = this;
}

ReadOnce::~ReadOnce() { current_read = previous_; }

Result<std::string> read_config_file(const std::string& path) {
  ReadOnce* once = current_read;
  if (once == nullptr || once->path_ != path) return read_regular(path, kConfigFileRules);
  if (!once->contents_) {
    FileRules rules = kConfigFileRules;
    rules.stop = once->stop_;
    Result<std::string> read = read_regular(path, rules);
    if (!read) {
      // Only "missing" is an answer to keep; any other failure ends the command anyway.
      if (read.error().os_error() != ENOENT) return read;
      once->contents_.emplace();
    } else {
      once->contents_.emplace(std::move(*read));
    }
  }
  if (!*once->contents_) return fail(Error::os(ENOENT));
  return **once->contents_;
}

void config_file_written(const std::string& path, std::optional<std::string> contents) {
  if (current_read != nullptr && current_read->path_ == path)
    current_read->contents_.emplace(std::move(contents));
}

void config_file_replaced(const std::string& path) {
  if (current_read != nullptr && current_read->path_ == path) current_read->contents_.reset();
}

}  // namespace kestrune::config
