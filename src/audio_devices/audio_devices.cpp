#include "audio_devices/audio_devices.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "base/child.hpp"

namespace kestrune::audio_devices {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::string_view kPipewirePrefix = "pipewire:";
constexpr std::string_view kNodeType = "PipeWire:Interface:Node";
// The backend name of a saved device that is not a PipeWire node.
constexpr std::string_view kGenericBackend = "alsa";

bool is_input(std::string_view direction) { return direction == "input"; }

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Decodes one UTF-8 code point at `i`; an invalid byte yields U+FFFD and a length of 1.
char32_t decode(std::string_view s, size_t i, size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  len = 1;
  if (c < 0x80) return c;
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    len = 2;
    return ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
      len = 3;
      return cp;
    }
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) |
                  (s[i + 3] & 0x3Fu);
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      len = 4;
      return cp;
    }
  }
  return 0xFFFD;
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Unicode White_Space.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

bool has_control_character(std::string_view s) {
  for (size_t i = 0, len = 0; i < s.size(); i += len) {
    if (is_control(decode(s, i, len))) return true;
  }
  return false;
}

bool starts_or_ends_with_white_space(std::string_view s) {
  if (s.empty()) return false;
  size_t len = 0;
  if (is_white_space(decode(s, 0, len))) return true;
  // The last code point begins at the last byte that is not a continuation byte.
  size_t last = s.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(s[last]) & 0xC0) == 0x80 && s.size() - last < 4) {
    --last;
  }
  char32_t cp = decode(s, last, len);
  if (last + len != s.size()) cp = 0xFFFD;
  return is_white_space(cp);
}

bool all_white_space(std::string_view s) {
  for (size_t i = 0, len = 0; i < s.size(); i += len) {
    if (!is_white_space(decode(s, i, len))) return false;
  }
  return true;
}

// An optional single "+" and one or more digits that fit 64 bits: what a numeric PipeWire object
// id looks like, which would name a node only until the next restart.
bool is_u64_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && end == s.data() + s.size();
}

const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const std::string* string_member(const json& obj, const char* key) {
  const json* v = member(obj, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::optional<std::string> default_node_name(const json& dump, const std::string& key) {
  for (const json& element : dump) {
    const json* metadata = member(element, "metadata");
    if (!metadata || !metadata->is_array()) continue;
    for (const json& entry : *metadata) {
      const std::string* entry_key = string_member(entry, "key");
      if (!entry_key || *entry_key != key) continue;
      const json* value = member(entry, "value");
      if (!value) continue;
      json parsed;
      if (value->is_string()) {
        parsed = json::parse(value->get_ref<const std::string&>(), nullptr, false);
        if (parsed.is_discarded()) continue;
        value = &parsed;
      }
      if (const std::string* name = string_member(*value, "name")) return *name;
    }
  }
  return std::nullopt;
}

std::string found_kind(const json& v) {
  switch (v.type()) {
    case json::value_t::object: return "map";
    case json::value_t::string: return fmt::format("string \"{}\"", v.get_ref<const std::string&>());
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::null: return "null";
    default: return fmt::format("{}", v.dump());
  }
}

// What the reader thread hands back when joined.
struct ReaderOutcome {
  bool finished = false;  // false: ended abnormally
  Result<std::string> bytes = std::string();
};

void read_output(Fd fd, std::size_t max_bytes, const std::atomic<bool>& stop,
                 std::atomic<bool>& done, ReaderOutcome& outcome) {
  try {
    std::string bytes;
    char buf[65536];
    while (bytes.size() < max_bytes && !stop.load()) {
      pollfd p{fd.get(), POLLIN, 0};
      int ready = ::poll(&p, 1, 10);
      if (ready < 0 && errno != EINTR) {
        outcome.bytes = fail(Error::last_os());
        break;
      }
      if (ready <= 0) continue;
      size_t want = std::min(sizeof buf, max_bytes - bytes.size());
      ssize_t n = ::read(fd.get(), buf, want);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        outcome.bytes = fail(Error::last_os());
        break;
      }
      if (n == 0) break;
      bytes.append(buf, static_cast<size_t>(n));
    }
    fd.reset();
    if (outcome.bytes) outcome.bytes = std::move(bytes);
    outcome.finished = true;
  } catch (...) {
    outcome.finished = false;
  }
  done.store(true);
}

}  // namespace

Device Device::system_default(std::string_view direction) {
  return {"default", "System default", std::string(direction), "default", true, true};
}

json Device::to_json() const {
  json out = json::object();
  out["available"] = available;
  out["backend"] = backend;
  out["direction"] = direction;
  out["is_default"] = is_default;
  out["label"] = label;
  out["selector"] = selector;
  return out;
}

bool is_default(std::string_view selector) {
  return selector.empty() || ascii_iequals(selector, "default");
}

Result<void> validate(std::string_view selector, std::string_view direction) {
  if (selector.empty()) return {};
  if (selector.size() == 7 && ascii_iequals(selector, "default")) return {};
  if (has_control_character(selector)) return fail("audio device contains control characters");
  if (selector.starts_with(kPipewirePrefix)) {
    std::string_view name = selector.substr(kPipewirePrefix.size());
    if (name.empty() || starts_or_ends_with_white_space(name) || is_u64_number(name)) {
      return fail("use pipewire:<node.name>, not an empty name or numeric object ID");
    }
    return {};
  }
  if (is_input(direction) && !all_white_space(selector)) return {};
  return fail("output device must be default or pipewire:<node.name>");
}

Result<std::vector<Device>> parse_inventory(std::string_view bytes, std::string_view direction) {
  json dump;
  try {
    dump = json::parse(bytes);
  } catch (const json::exception& e) {
    return fail(Error(e.what()).context("parse PipeWire inventory"));
  }
  if (!dump.is_array()) {
    return fail(Error(fmt::format("invalid type: {}, expected a sequence", found_kind(dump)))
                    .context("parse PipeWire inventory"));
  }
  const std::string media_class = is_input(direction) ? "Audio/Source" : "Audio/Sink";
  const std::string metadata_key = is_input(direction) ? "default.audio.source"
                                                       : "default.audio.sink";
  const std::optional<std::string> default_node = default_node_name(dump, metadata_key);

  std::vector<Device> devices;
  for (const json& element : dump) {
    const std::string* type = string_member(element, "type");
    if (!type || *type != kNodeType) continue;
    const json* info = member(element, "info");
    const json* props = info ? member(*info, "props") : nullptr;
    if (!props) continue;
    const std::string* cls = string_member(*props, "media.class");
    const std::string* node_name = string_member(*props, "node.name");
    if (!cls || *cls != media_class || !node_name) continue;
    std::string selector = std::string(kPipewirePrefix) + *node_name;
    TRY(validate(selector, direction));
    const std::string* label = string_member(*props, "node.description");
    if (!label) label = string_member(*props, "node.nick");
    if (!label) label = node_name;
    devices.push_back({std::move(selector), *label, std::string(direction), "pipewire",
                       default_node && *default_node == *node_name, true});
  }
  std::stable_sort(devices.begin(), devices.end(), [](const Device& a, const Device& b) {
    if (a.label != b.label) return a.label < b.label;
    return a.selector < b.selector;
  });
  return devices;
}

Result<std::vector<Device>> discover(std::string_view direction) {
  return discover(direction, DiscoveryOptions{});
}

Result<std::vector<Device>> discover(std::string_view direction, const DiscoveryOptions& options) {
  process::Command cmd(options.program);
  cmd.in = process::Stdio::Null;
  cmd.out = process::Stdio::Pipe;
  cmd.err = process::Stdio::Null;
  auto started = process::Child::start(cmd);
  if (!started) {
    return fail(std::move(started.error())
                    .context("start pw-dump; install PipeWire tools for device discovery"));
  }
  process::Child child = std::move(*started);
  const auto deadline = Clock::now() + options.time_limit;

  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  ReaderOutcome outcome;
  std::thread reader;
  try {
    reader = std::thread(read_output, std::move(child.stdout_pipe()), options.max_bytes,
                         std::cref(stop), std::ref(done), std::ref(outcome));
  } catch (const std::exception& e) {
    child.kill_and_reap();
    return fail(Error(e.what()).context("start PipeWire reader"));
  }

  std::optional<process::ExitStatus> status;
  std::optional<Error> wait_error;
  for (;;) {
    auto polled = child.try_wait();
    if (!polled) {
      wait_error = std::move(polled.error());
      break;
    }
    if (*polled) {
      status = **polled;
      break;
    }
    if (Clock::now() >= deadline) {
      wait_error = Error("PipeWire discovery timed out");
      break;
    }
    std::this_thread::sleep_for(options.poll);
  }
  if (wait_error) {
    child.kill_and_reap();
  } else {
    // The output is drained within the same bound: a descendant that keeps the pipe open must
    // not hold the caller past the limit.
    while (!done.load() && Clock::now() < deadline) std::this_thread::sleep_for(options.poll);
    if (!done.load()) wait_error = Error("PipeWire discovery timed out");
  }
  stop.store(true);
  reader.join();

  if (!outcome.finished) return fail("PipeWire reader failed");
  if (!outcome.bytes) return fail(std::move(outcome.bytes.error()));
  if (wait_error) return fail(std::move(*wait_error));
  if (!status || !status->success()) {
    return fail("cannot connect to PipeWire; check the user audio service");
  }
  return parse_inventory(*outcome.bytes, direction);
}

json inventory_from(std::string_view direction, std::string_view selected,
                    const Result<std::vector<Device>>& discovered) {
  std::vector<Device> devices{Device::system_default(direction)};
  json error = nullptr;
  if (discovered) {
    devices.insert(devices.end(), discovered->begin(), discovered->end());
  } else {
    error = discovered.error().render();
  }
  if (!is_default(selected) &&
      std::none_of(devices.begin(), devices.end(),
                   [&](const Device& d) { return d.selector == selected; })) {
    devices.push_back({std::string(selected), std::string(selected) + " (unavailable)",
                       std::string(direction),
                       std::string(selected.starts_with(kPipewirePrefix) ? "pipewire"
                                                                         : kGenericBackend),
                       false, false});
  }
  json list = json::array();
  for (const Device& d : devices) list.push_back(d.to_json());
  json out = json::object();
  out["devices"] = std::move(list);
  out["direction"] = direction;
  out["error"] = std::move(error);
  out["schema_version"] = 1;
  out["selected"] = selected;
  return out;
}

json inventory(std::string_view direction, std::string_view selected) {
  return inventory_from(direction, selected, discover(direction));
}

json status(std::string_view requested, const std::optional<std::string>& effective,
            const std::optional<std::string>& error) {
  json out = json::object();
  out["effective"] = effective ? json(*effective) : json(nullptr);
  out["error"] = error ? json(*error) : json(nullptr);
  out["requested"] = requested;
  return out;
}

Result<Device> resolve(std::string_view selector, std::string_view direction) {
  return resolve(selector, direction, DiscoveryOptions{});
}

Result<Device> resolve(std::string_view selector, std::string_view direction,
                       const DiscoveryOptions& options) {
  TRY(validate(selector, direction));
  std::vector<Device> devices = TRY(discover(direction, options));
  auto first = std::find_if(devices.begin(), devices.end(),
                            [&](const Device& d) { return d.selector == selector; });
  if (first == devices.end()) {
    return fail(fmt::format(
        "audio device unavailable: {}; refresh audio-devices or select default", selector));
  }
  if (std::find_if(std::next(first), devices.end(), [&](const Device& d) {
        return d.selector == selector;
      }) != devices.end()) {
    return fail(fmt::format("ambiguous audio device: {}", selector));
  }
  return *first;
}

std::vector<json> schema_choices(const json& inventory) {
  std::vector<json> out;
  const json* devices = member(inventory, "devices");
  if (!devices || !devices->is_array()) return out;
  for (const json& device : *devices) {
    auto copy = [&](const char* key) {
      const json* v = member(device, key);
      return v ? *v : json(nullptr);
    };
    json choice = json::object();
    choice["available"] = copy("available");
    choice["backend"] = copy("backend");
    choice["label"] = copy("label");
    choice["value"] = copy("selector");
    out.push_back(std::move(choice));
  }
  return out;
}

}  // namespace kestrune::audio_devices
