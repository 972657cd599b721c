#pragma once
// A small table-driven command-line parser. A command line is described as data (a tree of
// CommandSpec with their ArgSpec); `parse_command_line` turns the process arguments into the
// values of the commands that were chosen, or into the text to print instead (help, version or a
// usage error) with its stream and exit status. Every message and the layout of the error block
// are fixed text that scripts and users rely on, which is why no outside library is used.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestrune::cli::parser {

enum class ValueKind { Flag, Text, Path, U32, F32, Enumeration };

// One argument of a command: a long option (with `long_name`) or a positional (without).
struct ArgSpec {
  std::string id;          // identifier, also the field of the typed record
  std::string long_name;   // "out-dir" for --out-dir; empty for a positional
  std::string alias;       // another long name, shown in the help
  std::string value_name;  // "OUT_DIR"
  ValueKind kind = ValueKind::Flag;
  std::uint32_t min = 0;  // inclusive range of a U32
  std::uint32_t max = UINT32_MAX;
  std::vector<std::string> choices;  // the values of an Enumeration, in listed order
  std::optional<std::string> default_value;
  bool required = false;
  bool global = false;  // accepted by every command below the one that declares it
  std::string help;
  std::vector<std::string> conflicts;     // ids that may not be given together with this one
  std::vector<std::string> requirements;  // ids that must be given when this one is

  bool positional() const { return long_name.empty(); }
  bool takes_value() const { return kind != ValueKind::Flag; }

  // Builders that keep the command-line definition readable as a table.
  static ArgSpec flag(std::string id, std::string help = {});
  static ArgSpec option(std::string id, ValueKind kind, std::string value_name = {});
  static ArgSpec positional_arg(std::string id, ValueKind kind, bool required);
  ArgSpec&& with_help(std::string text) &&;
  ArgSpec&& with_alias(std::string name) &&;
  ArgSpec&& with_default(std::string value) &&;
  ArgSpec&& with_range(std::uint32_t lo, std::uint32_t hi) &&;
  ArgSpec&& with_choices(std::vector<std::string> values) &&;
  ArgSpec&& with_conflicts(std::vector<std::string> ids) &&;
  ArgSpec&& with_requires(std::vector<std::string> ids) &&;
  ArgSpec&& make_required() &&;
  ArgSpec&& make_global() &&;
};

struct CommandSpec {
  std::string name;
  std::string about;
  std::string long_about;  // shown by --help (and the help command) in place of `about`
  bool hidden = false;
  bool subcommand_required = false;
  bool help_on_empty = false;  // nothing given at this level: show the help as a usage error
  std::string version;         // non-empty on the root only: enables -V/--version
  std::vector<ArgSpec> args;
  std::vector<CommandSpec> subcommands;

  const CommandSpec* find_subcommand(std::string_view sub) const;
  const ArgSpec* find_arg(std::string_view id) const;
};

// A parsed value: a flag, a text or path (bytes), a u32 or an f32.
using Value = std::variant<bool, std::string, std::uint32_t, float>;

// The values given to one command level, and the chosen subcommand below it.
struct Matches {
  const CommandSpec* command = nullptr;
  // In the order in which they were written; defaults are appended afterwards.
  std::vector<std::pair<std::string, Value>> values;
  std::vector<std::string> explicit_ids;
  std::unique_ptr<Matches> sub;

  const Value* find(std::string_view id) const;
  bool contains(std::string_view id) const { return find(id) != nullptr; }
  bool flag(std::string_view id) const;
  std::optional<std::string> text(std::string_view id) const;
  std::optional<std::uint32_t> u32(std::string_view id) const;
  std::optional<float> f32(std::string_view id) const;
};

// Text split into styled pieces, so that the caller decides about colour once it knows the stream.
enum class Style { Plain, Error, Header, Literal, Invalid, Valid };
struct StyledText {
  std::vector<std::pair<Style, std::string>> pieces;
  StyledText& add(std::string text, Style style = Style::Plain);
  StyledText& add(const StyledText& other);
  // The text with ANSI attributes when `colour` is set, plain otherwise.
  std::string render(bool colour) const;
};

// What the parser wants printed instead of running a command.
struct Stop {
  StyledText text;
  bool to_stdout = false;
  int status = 2;
};

struct Parsed {
  Matches root;
  // Values of global arguments; where one is given at several levels the last one counts.
  std::map<std::string, Value> globals;
};

// Parses `args` (without the program name) against `root`. `bin_name` is the program name shown
// in usage lines.
std::variant<Parsed, Stop> parse_command_line(const CommandSpec& root, const std::string& bin_name,
                                              const std::vector<std::string>& args);

// The help screen of the command at `path` (names below the root), as --help (long) or -h shows it.
StyledText render_help(const CommandSpec& root, const std::string& bin_name,
                       const std::vector<std::string>& path, bool long_help);

}  // namespace kestrune::cli::parser
