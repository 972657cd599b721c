/*
 * Turns a tree of CommandSpec declarations and the raw argument strings into either the matched
 * values (Parsed) or a Stop that carries help, version or usage-error text with an exit status.
 * ArgSpec and CommandSpec describe what each command accepts. Run walks the arguments one command
 * level at a time: each Level carries the usage name built so far and the global arguments
 * inherited from above. Each value goes through parse_value into a Matches. When a level ends,
 * finish checks conflicts and required arguments and fills in defaults. Help and errors are built
 * as StyledText, whose pieces become plain text or ANSI-coloured text only at render.
 */
#include "cli/parser.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <expected>

namespace kestrune::cli::parser {

// ---------------------------------------------------------------------------------------------
// Builders

ArgSpec ArgSpec::flag(std::string id, std::string help) {
  ArgSpec a;
  // long_name is copied from id before id is moved from two lines below; the copy then turns
  // underscores into hyphens, so id "out_dir" gives "--out-dir" while the id stays "out_dir".
  a.long_name = id;
  std::replace(a.long_name.begin(), a.long_name.end(), '_', '-');
  a.id = std::move(id);
  a.kind = ValueKind::Flag;
  a.help = std::move(help);
  return a;
}

namespace {
// ASCII letters only; every other byte, UTF-8 included, passes through unchanged, e.g. "out_dir"
// becomes "OUT_DIR".
std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}
}  // namespace

ArgSpec ArgSpec::option(std::string id, ValueKind kind, std::string value_name) {
  // flag supplies the id and long name, and kind is then overwritten. The value name is read from
  // a.id because id itself has been moved from by now.
  ArgSpec a = flag(std::move(id));
  a.kind = kind;
  // An empty value_name means the upper-cased id, so option("out_dir", ValueKind::Path) is shown
  // as "--out-dir <OUT_DIR>".
  a.value_name = value_name.empty() ? upper(a.id) : std::move(value_name);
  return a;
}

ArgSpec ArgSpec::positional_arg(std::string id, ValueKind kind, bool required) {
  // No long name is set, so by_long can never match a positional; it is filled only from its place
  // among the command's arguments.
  ArgSpec a;
  a.value_name = upper(id);
  a.id = std::move(id);
  a.kind = kind;
  a.required = required;
  return a;
}

// The with_* and make_* builders are rvalue-qualified so they chain on a temporary, e.g.
// ArgSpec::flag(...).with_help(...).make_global(). Each returns an rvalue reference to that same
// temporary, so the chain's result must be moved into an ArgSpec before the full expression ends.
ArgSpec&& ArgSpec::with_help(std::string text) && {
  help = std::move(text);
  return std::move(*this);
}
ArgSpec&& ArgSpec::with_alias(std::string name) && {
  alias = std::move(name);
  return std::move(*this);
}
ArgSpec&& ArgSpec::with_default(std::string value) && {
  default_value = std::move(value);
  return std::move(*this);
}
// Both bounds are inclusive, as the "lo..=hi" wording of the range error shows.
ArgSpec&& ArgSpec::with_range(std::uint32_t lo, std::uint32_t hi) && {
  min = lo;
  max = hi;
  return std::move(*this);
}
// Sets the kind to Enumeration whatever kind the spec had, so this call wins over the kind given
// to option.
ArgSpec&& ArgSpec::with_choices(std::vector<std::string> values) && {
  kind = ValueKind::Enumeration;
  choices = std::move(values);
  return std::move(*this);
}
// Holds argument ids, not long names; check_conflicts looks them up among the arguments visible at
// the level being parsed.
ArgSpec&& ArgSpec::with_conflicts(std::vector<std::string> ids) && {
  conflicts = std::move(ids);
  return std::move(*this);
}
// Ids of arguments that must also be given when this one is given explicitly; check_required reads
// them.
ArgSpec&& ArgSpec::with_requires(std::vector<std::string> ids) && {
  requirements = std::move(ids);
  return std::move(*this);
}
ArgSpec&& ArgSpec::make_required() && {
  required = true;
  return std::move(*this);
}
ArgSpec&& ArgSpec::make_global() && {
  global = true;
  return std::move(*this);
}

const CommandSpec* CommandSpec::find_subcommand(std::string_view sub) const {
  // Linear search by exact name; with duplicate names the first one declared wins.
  for (const auto& c : subcommands) {
    if (c.name == sub) return &c;
  }
  return nullptr;
}

const ArgSpec* CommandSpec::find_arg(std::string_view id) const {
  for (const auto& a : args) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Matches

const Value* Matches::find(std::string_view id) const {
  // values is a list of (id, value) pairs kept in the order they were recorded; the first pair
  // with the id is returned.
  for (const auto& [k, v] : values) {
    if (k == id) return &v;
  }
  return nullptr;
}

bool Matches::flag(std::string_view id) const {
  const Value* v = find(id);
  // False both when the id is absent and when it holds a non-bool value.
  return v && std::holds_alternative<bool>(*v) && std::get<bool>(*v);
}

std::optional<std::string> Matches::text(std::string_view id) const {
  const Value* v = find(id);
  // Each typed accessor returns nullopt when the stored alternative is of another type, e.g. u32
  // asked of a Text argument.
  if (!v || !std::holds_alternative<std::string>(*v)) return std::nullopt;
  return std::get<std::string>(*v);
}

std::optional<std::uint32_t> Matches::u32(std::string_view id) const {
  const Value* v = find(id);
  if (!v || !std::holds_alternative<std::uint32_t>(*v)) return std::nullopt;
  return std::get<std::uint32_t>(*v);
}

std::optional<float> Matches::f32(std::string_view id) const {
  const Value* v = find(id);
  if (!v || !std::holds_alternative<float>(*v)) return std::nullopt;
  return std::get<float>(*v);
}

// ---------------------------------------------------------------------------------------------
// Styled text

StyledText& StyledText::add(std::string text, Style style) {
  // Each piece keeps its own style; nothing is merged, so adjacent pieces of one style still
  // render separately.
  pieces.emplace_back(style, std::move(text));
  return *this;
}

StyledText& StyledText::add(const StyledText& other) {
  // The other text's pieces are copied with their styles, so a usage line keeps its colours inside
  // an error block.
  pieces.insert(pieces.end(), other.pieces.begin(), other.pieces.end());
  return *this;
}

namespace {
// The attributes of each style on an ANSI terminal.
const char* ansi(Style style) {
  // Indexed by the numeric value of Style, so the entries must stay in the order of Style's
  // enumerators; the empty first entry belongs to the plain style.
  constexpr const char* kCodes[] = {"",        "\x1b[1m\x1b[31m", "\x1b[1m\x1b[4m",
                                    "\x1b[1m", "\x1b[33m",        "\x1b[32m"};
  return kCodes[static_cast<int>(style)];
}
}  // namespace

std::string StyledText::render(bool colour) const {
  std::string out;
  for (const auto& [style, text] : pieces) {
    // Empty pieces and plain ones get no escape codes, so no stray reset is written; each styled
    // piece is closed by the reset sequence so its style does not leak into the next.
    if (!colour || style == Style::Plain || text.empty()) {
      out += text;
    } else {
      out += ansi(style) + text + "\x1b[0m";
    }
  }
  return out;
}

namespace {

// ---------------------------------------------------------------------------------------------
// UTF-8

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  // The cast to unsigned char keeps the comparisons with 0x80 and above correct where char is
  // signed.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  std::size_t len;
  // lo and hi bound the second byte only. They are narrowed for E0 and F0 to refuse overlong
  // forms, for ED to refuse surrogates, and for F4 to stop above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 would only start overlong two-byte forms, and F5 and above or a lone continuation
  // byte cannot start a sequence, so all of them fall to the final else.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string counts as invalid rather than reading past the
  // end.
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  // Bytes after the second need only be plain continuation bytes, 0x80 through 0xBF.
  for (std::size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  // An empty string is valid; one bad sequence anywhere makes the whole string invalid.
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

// The text with every invalid byte replaced by U+FFFD, for showing an argument in a message.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s, i);
    // Only one byte is replaced per failure and the scan resumes right after it, so the truncated
    // pair E2 82 at the end of a string becomes two replacement characters.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Values

constexpr std::string_view kHelpCommandAbout =
    "Print this message or the help of the given subcommand(s)";

// store turns each kind into its message: InvalidUtf8 into the generic UTF-8 error, Empty into the
// missing-value error, and Invalid into "invalid value" with the reason.
struct ValueError {
  enum Kind { InvalidUtf8, Empty, Invalid } kind;
  std::string reason;  // for Invalid: the text after "': ", empty for an enumeration
};

// A decimal integer: an optional "+" or "-", then one or more ASCII digits and nothing else (no
// white space, separators or base prefix), within the range of a long long. The reasons are the
// ones the usage error shows after the value.
std::expected<long long, std::string> parse_integer(std::string_view s) {
  // "+12" gives 12, while "1_000", " 1" and "0x10" give "invalid digit found in string".
  if (s.empty()) return std::unexpected("cannot parse integer from empty string");
  bool negative = false;
  std::size_t k = 0;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    k = 1;
    // A sign with no digits after it is refused as an invalid digit, not as empty.
    if (s.size() == 1) return std::unexpected("invalid digit found in string");
  }
  long long value = 0;
  for (; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return std::unexpected("invalid digit found in string");
    int digit = s[k] - '0';
    // The value is built toward its own sign, so the most negative long long parses:
    // "-9223372036854775808" reaches -9223372036854775800 after the last multiply, and subtracting
    // 8 fits. The overflow builtins are GCC and Clang extensions.
    if (__builtin_mul_overflow(value, 10LL, &value) ||
        (negative ? __builtin_sub_overflow(value, digit, &value)
                  : __builtin_add_overflow(value, digit, &value))) {
      return std::unexpected(negative ? "number too small to fit in target type"
                                      : "number too large to fit in target type");
    }
  }
  return value;
}

bool iequals(std::string_view a, std::string_view b) {
  // ASCII-only case folding; other bytes must match exactly.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The decimal floating-point syntax: [sign] (inf | infinity | nan | digits[.digits][exponent]).
bool float_syntax(std::string_view s) {
  std::size_t k = 0;
  // Checked before strtof so that forms strtof would also accept, such as hex floats, leading
  // white space or trailing text, are refused. "1.", ".5" and "-INF" pass, while ".", "1e" and
  // "1e5x" fail.
  if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
  std::string_view body = s.substr(k);
  if (iequals(body, "inf") || iequals(body, "infinity") || iequals(body, "nan")) return true;
  // Advances the given index past a run of ASCII digits and returns how many it passed.
  auto digits = [&](std::size_t& at) {
    std::size_t start = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    return at - start;
  };
  std::size_t mantissa = digits(k);
  if (k < s.size() && s[k] == '.') {
    ++k;
    mantissa += digits(k);
  }
  // At least one digit is needed on either side of the point.
  if (mantissa == 0) return false;
  if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
    ++k;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (digits(k) == 0) return false;
  }
  // Anything left over, such as a second point, makes the literal invalid.
  return k == s.size();
}

std::expected<Value, ValueError> parse_value(const ArgSpec& arg, const std::string& raw) {
  switch (arg.kind) {
    case ValueKind::Flag:
      // A flag has no text to parse; its presence alone means true.
      return Value(true);
    case ValueKind::Path:
      // Paths are not checked for UTF-8, so any bytes pass, but an empty path is reported as a
      // missing value.
      if (raw.empty()) return std::unexpected(ValueError{ValueError::Empty, {}});
      return Value(raw);
    case ValueKind::Text:
      // Text may be empty; only bad UTF-8 is refused.
      if (!valid_utf8(raw)) return std::unexpected(ValueError{ValueError::InvalidUtf8, {}});
      return Value(raw);
    case ValueKind::Enumeration:
      if (!valid_utf8(raw)) return std::unexpected(ValueError{ValueError::InvalidUtf8, {}});
      // Exact, case-sensitive match against the declared choices; the error lists them, so no
      // reason text is set.
      if (std::find(arg.choices.begin(), arg.choices.end(), raw) == arg.choices.end()) {
        return std::unexpected(ValueError{ValueError::Invalid, {}});
      }
      return Value(raw);
    case ValueKind::U32: {
      if (!valid_utf8(raw)) return std::unexpected(ValueError{ValueError::InvalidUtf8, {}});
      auto n = parse_integer(raw);
      if (!n) return std::unexpected(ValueError{ValueError::Invalid, n.error()});
      // The range is checked on the long long before narrowing, so "-1" with a minimum of 0 is
      // reported as "-1 is not in 0..=N" instead of wrapping. With a range of 1 to 8, "9" gives "9
      // is not in 1..=8".
      if (*n < static_cast<long long>(arg.min) || *n > static_cast<long long>(arg.max)) {
        return std::unexpected(ValueError{
            ValueError::Invalid, std::to_string(*n) + " is not in " + std::to_string(arg.min) +
                                     "..=" + std::to_string(arg.max)});
      }
      // Within [min, max], which are both uint32 values, the number always fits the narrowing
      // cast.
      return Value(static_cast<std::uint32_t>(*n));
    }
    case ValueKind::F32: {
      if (!valid_utf8(raw)) return std::unexpected(ValueError{ValueError::InvalidUtf8, {}});
      // The empty case is tested first because it has its own reason text, which float_syntax
      // would not give.
      if (raw.empty()) {
        return std::unexpected(
            ValueError{ValueError::Invalid, "cannot parse float from empty string"});
      }
      if (!float_syntax(raw)) {
        return std::unexpected(ValueError{ValueError::Invalid, "invalid float literal"});
      }
      // The program never changes its locale, so the decimal point is ".".
      return Value(std::strtof(raw.c_str(), nullptr));
    }
  }
  // Reached only when kind holds a value outside the enumerators handled above.
  return std::unexpected(ValueError{ValueError::Invalid, {}});
}

// ---------------------------------------------------------------------------------------------
// Rendering pieces

// How messages name an argument: "--out-dir <OUT_DIR>", "--json", "<TEXT>".
std::string display(const ArgSpec& a) {
  // Positionals appear as "<NAME>", valued options as "--name <NAME>" and flags as "--name"; every
  // error message names arguments this way.
  if (a.positional()) return "<" + a.value_name + ">";
  if (a.takes_value()) return "--" + a.long_name + " <" + a.value_name + ">";
  return "--" + a.long_name;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// One command level as the parser walks down: the command, the name shown in its usage line and
// the global arguments declared above it.
struct Level {
  const CommandSpec* cmd = nullptr;
  std::string usage_name;
  std::vector<const ArgSpec*> inherited;
  bool root = false;

  Level child(const CommandSpec& sub) const {
    // The usage name grows by one word per level, e.g. "kestrune" then "kestrune add", and the
    // parent's inherited list is copied before the parent's own globals are appended to it.
    Level next{&sub, usage_name + " " + sub.name, inherited, false};
    for (const auto& a : cmd->args) {
      // Only globals declared on this command pass down. Those it inherited are already in
      // inherited, so a global from any ancestor reaches every level below it.
      if (a.global) next.inherited.push_back(&a);
    }
    return next;
  }

  // Own arguments first, then the inherited global ones.
  std::vector<const ArgSpec*> all_args() const {
    std::vector<const ArgSpec*> out;
    for (const auto& a : cmd->args) out.push_back(&a);
    out.insert(out.end(), inherited.begin(), inherited.end());
    return out;
  }

  // Own arguments are searched before inherited ones, so an own argument with the same id shadows
  // an inherited global.
  const ArgSpec* by_id(std::string_view id) const {
    for (const ArgSpec* a : all_args()) {
      if (a->id == id) return a;
    }
    return nullptr;
  }

  const ArgSpec* by_long(std::string_view name) const {
    for (const ArgSpec* a : all_args()) {
      // Matches the long name or the alias; an empty alias is skipped so that it cannot match an
      // empty name after a bare "--=".
      if (!a->positional() && (a->long_name == name || (!a->alias.empty() && a->alias == name))) {
        return a;
      }
    }
    return nullptr;
  }

  bool has_positionals() const {
    // Looks only at the command's own arguments; inherited globals do not count.
    return std::any_of(cmd->args.begin(), cmd->args.end(),
                       [](const ArgSpec& a) { return a.positional(); });
  }
};

StyledText usage(const Level& lv) {
  StyledText t;
  t.add(lv.usage_name, Style::Literal);
  const auto args = lv.all_args();
  // The order is fixed: name, "[OPTIONS]" when any option is optional, then each required option,
  // then the positionals, then the subcommand slot, e.g. "kestrune add [OPTIONS] --out <OUT>
  // <FILE> [COMMAND]".
  if (std::any_of(args.begin(), args.end(),
                  [](const ArgSpec* a) { return !a->positional() && !a->required; })) {
    t.add(" [OPTIONS]");
  }
  for (const ArgSpec* a : args) {
    if (!a->positional() && a->required) {
      t.add(" ").add("--" + a->long_name, Style::Literal);
      if (a->takes_value()) t.add(" <" + a->value_name + ">");
    }
  }
  for (const ArgSpec* a : args) {
    if (a->positional()) {
      t.add(a->required ? " <" + a->value_name + ">" : " [" + a->value_name + "]");
    }
  }
  if (!lv.cmd->subcommands.empty()) {
    t.add(lv.cmd->subcommand_required ? " <COMMAND>" : " [COMMAND]");
  }
  return t;
}

struct Row {
  StyledText name;
  std::string help;
};

// Counts bytes of the text and ignores style, since escape codes are added only at render.
std::size_t plain_width(const StyledText& t) {
  std::size_t n = 0;
  for (const auto& [style, text] : t.pieces) n += text.size();
  return n;
}

void add_section(StyledText& out, const std::string& heading, const std::vector<Row>& rows) {
  if (rows.empty()) return;
  std::size_t width = 0;
  // The help column starts two spaces after the widest name, so a 6-byte name beside a 10-byte
  // widest name gets 6 spaces of padding.
  for (const auto& r : rows) width = std::max(width, plain_width(r.name));
  out.add("\n").add(heading, Style::Header).add("\n");
  for (const auto& r : rows) {
    out.add("  ").add(r.name);
    // Rows without help get no padding, so no trailing spaces are written.
    if (!r.help.empty()) out.add(std::string(width - plain_width(r.name) + 2, ' ') + r.help);
    out.add("\n");
  }
}

std::string arg_help(const ArgSpec& a) {
  std::vector<std::string> parts;
  if (!a.help.empty()) parts.push_back(a.help);
  // The default is shown exactly as written in the spec, before it is parsed.
  if (a.default_value) parts.push_back("[default: " + *a.default_value + "]");
  if (!a.choices.empty()) parts.push_back("[possible values: " + join(a.choices, ", ") + "]");
  if (!a.alias.empty()) parts.push_back("[aliases: --" + a.alias + "]");
  return join(parts, " ");
}

StyledText command_help(const Level& lv, bool long_help) {
  const CommandSpec& cmd = *lv.cmd;
  StyledText t;
  // The long about is used only for long help and only when set; otherwise both screens share
  // about.
  const std::string& about = long_help && !cmd.long_about.empty() ? cmd.long_about : cmd.about;
  if (!about.empty()) t.add(about + "\n\n");
  t.add("Usage:", Style::Header).add(" ").add(usage(lv)).add("\n");

  std::vector<Row> commands;
  for (const auto& sub : cmd.subcommands) {
    if (!sub.hidden) commands.push_back({StyledText().add(sub.name, Style::Literal), sub.about});
  }
  if (!cmd.subcommands.empty()) {
    // The built-in help row appears whenever subcommands exist, even if all of them are hidden.
    commands.push_back({StyledText().add("help", Style::Literal), std::string(kHelpCommandAbout)});
  }
  add_section(t, "Commands:", commands);

  std::vector<Row> positionals, options;
  for (const ArgSpec* a : lv.all_args()) {
    if (a->positional()) {
      std::string name = a->required ? "<" + a->value_name + ">" : "[" + a->value_name + "]";
      positionals.push_back({StyledText().add(name, Style::Literal), arg_help(*a)});
    } else {
      StyledText name;
      // Long-only options are indented four spaces to line up with the "--help" that follows "-h,
      // " below.
      name.add("    ").add("--" + a->long_name, Style::Literal);
      if (a->takes_value()) name.add(" <" + a->value_name + ">");
      options.push_back({name, arg_help(*a)});
    }
  }
  // A command with a long help says so beside its help option, on both of its help screens.
  std::string help_help = "Print help";
  if (!cmd.long_about.empty()) help_help += " (see more with '--help')";
  options.push_back(
      {StyledText().add("-h", Style::Literal).add(", ").add("--help", Style::Literal), help_help});
  // The version row appears only at the root and only when a version string is set, matching where
  // "--version" and "-V" are accepted.
  if (lv.root && !cmd.version.empty()) {
    options.push_back(
        {StyledText().add("-V", Style::Literal).add(", ").add("--version", Style::Literal),
         "Print version"});
  }
  add_section(t, "Arguments:", positionals);
  add_section(t, "Options:", options);
  return t;
}

StyledText help_command_help(const Level& lv) {
  StyledText t;
  t.add(std::string(kHelpCommandAbout) + "\n\n");
  t.add("Usage:", Style::Header)
      .add(" ")
      .add(lv.usage_name + " help", Style::Literal)
      .add(" [COMMAND]...\n");
  // The help of "help" itself, shown for "help help" or "help sub help".
  add_section(
      t, "Arguments:",
      {{StyledText().add("[COMMAND]...", Style::Literal), "Print help for the subcommand(s)"}});
  return t;
}

// ---------------------------------------------------------------------------------------------
// The parse

// Anything that begins with "-" is taken for an option, a lone "-" included: such a value has to
// be attached with "=", or follow "--" when it is a positional.
bool starts_new_arg(const std::string& a) { return a.starts_with('-'); }

// Holds a reference to the argument vector, so a Run must not outlive it; parse_command_line uses
// a temporary Run and so meets this.
class Run {
 public:
  Run(const CommandSpec& root, std::string bin_name, const std::vector<std::string>& args)
      : root_(root), bin_name_(std::move(bin_name)), args_(args) {}

  std::variant<Parsed, Stop> go() {
    Level lv{&root_, bin_name_, {}, true};
    // The root's matches live in parsed_.root; each subcommand's matches hang from its parent's
    // sub.
    if (auto stop = level(lv, 0, parsed_.root)) return std::move(*stop);
    return std::move(parsed_);
  }

 private:
  using Outcome = std::optional<Stop>;

  // Walks the arguments from index i for one command, recursing on the first subcommand name. Only
  // this command's own positionals are filled, in declaration order.
  Outcome level(const Level& lv, std::size_t i, Matches& m) {
    const CommandSpec& cmd = *lv.cmd;
    m.command = &cmd;
    std::vector<const ArgSpec*> positionals;
    for (const auto& a : cmd.args) {
      if (a.positional()) positionals.push_back(&a);
    }
    std::size_t next_positional = 0;
    bool trailing = false;
    // Taken before the loop: true only when the command's name was the last argument.
    const bool nothing_given = i == args_.size();
    for (; i < args_.size(); ++i) {
      const std::string& a = args_[i];
      // After the first "--" every argument, even one starting with "-" or equal to "--", is a
      // positional or an unexpected value.
      if (!trailing && a == "--") {
        trailing = true;
        continue;
      }
      if (!trailing && a.starts_with("--")) {
        if (auto stop = long_option(lv, i, m)) return stop;
        continue;
      }
      // short_options always returns a Stop, so any "-x" ends parsing with help, a version, or an
      // error.
      if (!trailing && starts_new_arg(a)) return short_options(lv, a);
      if (!trailing && !cmd.subcommands.empty()) {
        // "help" is tested before the subcommand lookup, so a subcommand named "help" is never
        // reached.
        if (a == "help") return help_command(lv, i + 1);
        if (const CommandSpec* sub = cmd.find_subcommand(a)) {
          // The parent's own checks and defaults run before the subcommand's arguments are read,
          // so a missing parent argument is reported with the parent's usage line.
          if (auto stop = finish(lv, m, true, false)) return stop;
          m.sub = std::make_unique<Matches>();
          // Every remaining argument belongs to the subcommand; the parent never sees arguments
          // written after it.
          return level(lv.child(*sub), i + 1, *m.sub);
        }
      }
      if (next_positional < positionals.size()) {
        if (auto stop = store(lv, *positionals[next_positional], a, m)) return stop;
        ++next_positional;
        continue;
      }
      // Reached when all positionals are filled or there are none, e.g. a second file given to a
      // command taking one.
      return unexpected_value(lv, a, trailing);
    }
    return finish(lv, m, false, nothing_given);
  }

  // i is taken by reference so that consuming a separate value also advances the caller's loop.
  Outcome long_option(const Level& lv, std::size_t& i, Matches& m) {
    const std::string& a = args_[i];
    // Only the first "=" splits, so "--set=a=b" gives the name "set" and the value "a=b"; "--out="
    // gives an attached empty value.
    std::size_t eq = a.find('=', 2);
    std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    std::optional<std::string> attached;
    if (eq != std::string::npos) attached = a.substr(eq + 1);

    bool is_help = name == "help";
    // "--version" is built in only at the root with a version set; elsewhere it is looked up like
    // any other long option.
    bool is_version = name == "version" && lv.root && !lv.cmd->version.empty();
    if (is_help || is_version) {
      if (attached) return unexpected_flag_value(lv, "--" + name, *attached);
      if (is_help) return Stop{command_help(lv, true), true, 0};
      return version_stop(lv);
    }

    const ArgSpec* spec = lv.by_long(name);
    if (!spec) return unknown_argument(lv, "--" + lossy_utf8(name));
    // Long name and alias map to one id, so "--x" and its alias together count as twice. Only this
    // level's matches are searched.
    if (explicitly_given(m, spec->id)) return given_twice(lv, *spec);
    if (!spec->takes_value()) {
      if (attached) return unexpected_flag_value(lv, display(*spec), *attached);
      record(m, *spec, Value(true), true);
      return std::nullopt;
    }
    std::string raw;
    if (attached) {
      raw = *attached;
    } else if (i + 1 < args_.size() && !starts_new_arg(args_[i + 1])) {
      raw = args_[++i];
    } else {
      return missing_value(lv, *spec);
    }
    return store(lv, *spec, raw, m);
  }

  // "-h", "-V" and clusters of them; every other short option, and a lone "-", is unknown.
  Stop short_options(const Level& lv, const std::string& a) {
    // A lone "-" is reported as unknown.
    if (a.size() == 1) return unknown_argument(lv, a);
    // The first character is decoded as UTF-8 so that the message shows it whole. Only that
    // character counts: "-hV" shows help, while "-xh" is the unknown "-x".
    std::size_t len = utf8_sequence(a, 1);
    std::string first = len == 0 ? std::string("\xEF\xBF\xBD") : a.substr(1, len);
    if (first == "h") return Stop{command_help(lv, false), true, 0};
    if (first == "V" && lv.root && !lv.cmd->version.empty()) return version_stop(lv);
    return unknown_argument(lv, "-" + first);
  }

  Stop version_stop(const Level& lv) {
    return Stop{StyledText().add(lv.cmd->name + " " + lv.cmd->version + "\n"), true, 0};
  }

  // `help` followed by command names: the long help of the command they name.
  Stop help_command(const Level& lv, std::size_t i) {
    Level target = lv;
    for (; i < args_.size(); ++i) {
      const std::string& name = args_[i];
      // "help" among the names asks for the help of "help" itself, but only at a level that has
      // subcommands.
      if (!target.cmd->subcommands.empty() && name == "help") {
        return Stop{help_command_help(target), true, 0};
      }
      const CommandSpec* sub = target.cmd->find_subcommand(name);
      if (!sub) {
        return error(lv, StyledText()
                             .add("unrecognized subcommand '")
                             .add(lossy_utf8(name), Style::Invalid)
                             .add("'"));
      }
      target = target.child(*sub);
    }
    return Stop{command_help(target, true), true, 0};
  }

  // Parses raw for spec and either records the value as explicitly given or returns the matching
  // usage error.
  Outcome store(const Level& lv, const ArgSpec& spec, const std::string& raw, Matches& m) {
    auto value = parse_value(spec, raw);
    if (!value) {
      switch (value.error().kind) {
        case ValueError::InvalidUtf8:
          return error(lv, StyledText().add("invalid UTF-8 was detected in one or more arguments"));
        case ValueError::Empty:
          return missing_value(lv, spec);
        case ValueError::Invalid: {
          StyledText msg;
          msg.add("invalid value '")
              .add(lossy_utf8(raw), Style::Invalid)
              .add("' for '")
              .add(display(spec), Style::Literal)
              .add("'");
          if (spec.kind == ValueKind::Enumeration) {
            // Enumeration errors carry no reason text; the list of choices is shown instead.
            add_possible_values(msg, spec);
          } else {
            msg.add(": " + value.error().reason);
          }
          return error(lv, msg);
        }
      }
    }
    record(m, spec, std::move(*value), true);
    return std::nullopt;
  }

  // Explicit global values are also kept in parsed_.globals by id, so a later level's value
  // replaces an earlier one there. Defaults, with given false, go neither there nor into
  // explicit_ids, so they never count as conflicts, duplicates or provided requirements.
  void record(Matches& m, const ArgSpec& spec, Value value, bool given) {
    if (spec.global && given) parsed_.globals[spec.id] = value;
    m.values.emplace_back(spec.id, std::move(value));
    if (given) m.explicit_ids.push_back(spec.id);
  }

  static bool explicitly_given(const Matches& m, const std::string& id) {
    return std::find(m.explicit_ids.begin(), m.explicit_ids.end(), id) != m.explicit_ids.end();
  }

  // The checks made once a level has seen all of its own arguments.
  // `nothing_given`: not a single argument followed the command's name.
  Outcome finish(const Level& lv, Matches& m, bool has_subcommand, bool nothing_given) {
    const CommandSpec& cmd = *lv.cmd;
    if (!has_subcommand && cmd.help_on_empty && nothing_given) {
      // Help shown for a bare command ends with status 2, like a usage error.
      return Stop{command_help(lv, false), false, 2};
    }
    if (!has_subcommand && cmd.subcommand_required) return missing_subcommand(lv);
    if (auto stop = check_conflicts(lv, m)) return stop;
    if (auto stop = check_required(lv, m)) return stop;
    for (const auto& a : cmd.args) {
      if (a.default_value && !m.contains(a.id)) {
        // Only own arguments get defaults; a default that fails parse_value leaves the argument
        // absent without an error.
        if (auto v = parse_value(a, *a.default_value)) record(m, a, std::move(*v), false);
      }
    }
    return std::nullopt;
  }

  // A conflict counts whichever of the two arguments names the other; the first argument written
  // that has a conflict is reported, with every argument it conflicts with.
  Outcome check_conflicts(const Level& lv, const Matches& m) {
    for (const std::string& id : m.explicit_ids) {
      const ArgSpec* a = lv.by_id(id);
      std::vector<std::string> others;
      for (const std::string& other_id : m.explicit_ids) {
        if (other_id == id) continue;
        const ArgSpec* b = lv.by_id(other_id);
        bool named =
            std::find(a->conflicts.begin(), a->conflicts.end(), other_id) != a->conflicts.end() ||
            std::find(b->conflicts.begin(), b->conflicts.end(), id) != b->conflicts.end();
        if (named) others.push_back(display(*b));
      }
      if (others.empty()) continue;
      StyledText msg;
      msg.add("the argument '").add(display(*a), Style::Literal).add("' cannot be used with");
      if (others.size() == 1) {
        msg.add(" '").add(others[0], Style::Literal).add("'");
      } else {
        msg.add(":");
        for (const auto& o : others) msg.add("\n  ").add(o, Style::Literal);
      }
      return error(lv, msg);
    }
    return std::nullopt;
  }

  // Required own arguments come first, then the requirements of each explicitly given argument in
  // the order written; each missing argument is listed once.
  Outcome check_required(const Level& lv, const Matches& m) {
    std::vector<const ArgSpec*> missing;
    auto note = [&](const ArgSpec* a) {
      if (!explicitly_given(m, a->id) &&
          std::find(missing.begin(), missing.end(), a) == missing.end()) {
        missing.push_back(a);
      }
    };
    for (const auto& a : lv.cmd->args) {
      if (a.required) note(&a);
    }
    for (const std::string& id : m.explicit_ids) {
      for (const std::string& req : lv.by_id(id)->requirements) note(lv.by_id(req));
    }
    if (missing.empty()) return std::nullopt;
    StyledText msg;
    msg.add("the following required arguments were not provided:");
    for (const ArgSpec* a : missing) msg.add("\n  ").add(display(*a), Style::Valid);
    return error(lv, msg);
  }

  // Hidden subcommands are left out of the list, but "help" is always added at its end.
  Stop missing_subcommand(const Level& lv) {
    std::vector<std::string> names;
    for (const auto& sub : lv.cmd->subcommands) {
      if (!sub.hidden) names.push_back(sub.name);
    }
    names.push_back("help");
    StyledText msg;
    msg.add("'")
        .add(lv.usage_name, Style::Literal)
        .add("' requires a subcommand but one was not provided\n  [subcommands: ");
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (k) msg.add(", ");
      msg.add(names[k], Style::Valid);
    }
    msg.add("]");
    return error(lv, msg);
  }

  Stop missing_value(const Level& lv, const ArgSpec& spec) {
    StyledText msg;
    msg.add("a value is required for '")
        .add(display(spec), Style::Literal)
        .add("' but none was supplied");
    return error(lv, msg);
  }

  static void add_possible_values(StyledText& msg, const ArgSpec& spec) {
    msg.add("\n  [possible values: ");
    for (std::size_t k = 0; k < spec.choices.size(); ++k) {
      if (k) msg.add(", ");
      msg.add(spec.choices[k], Style::Valid);
    }
    msg.add("]");
  }

  Stop given_twice(const Level& lv, const ArgSpec& spec) {
    return error(lv, StyledText()
                         .add("the argument '")
                         .add(display(spec), Style::Literal)
                         .add("' cannot be used multiple times"));
  }

  Stop unexpected_flag_value(const Level& lv, const std::string& flag, const std::string& value) {
    return error(lv, StyledText()
                         .add("unexpected value '")
                         .add(lossy_utf8(value), Style::Invalid)
                         .add("' for '")
                         .add(flag, Style::Literal)
                         .add("' found; no more were expected"));
  }

  // An option-like argument that no option of this command matches.
  Stop unknown_argument(const Level& lv, const std::string& shown) {
    StyledText msg;
    msg.add("unexpected argument '").add(shown, Style::Invalid).add("' found");
    std::optional<StyledText> tip;
    if (lv.has_positionals()) {
      tip = StyledText()
                .add("to pass '")
                .add(shown, Style::Valid)
                .add("' as a value, use '")
                .add("-- " + shown, Style::Valid)
                .add("'");
    }
    return error(lv, msg, tip);
  }

  // A plain argument that no positional and no subcommand takes.
  Stop unexpected_value(const Level& lv, const std::string& a, bool trailing) {
    std::string shown = lossy_utf8(a);
    const CommandSpec& cmd = *lv.cmd;
    // Commands with subcommands and no positionals treat a stray word as a mistyped subcommand.
    // After "--" a real subcommand name gets a tip to remove the "--".
    if (!cmd.subcommands.empty() && !lv.has_positionals()) {
      if (trailing && (cmd.find_subcommand(a) || a == "help")) {
        return error(
            lv, StyledText().add("unexpected argument '").add(shown, Style::Invalid).add("' found"),
            StyledText()
                .add("subcommand '")
                .add(shown, Style::Valid)
                .add("' exists; to use it, remove the '")
                .add("--", Style::Valid)
                .add("' before it"));
      }
      return error(
          lv, StyledText().add("unrecognized subcommand '").add(shown, Style::Invalid).add("'"));
    }
    return error(
        lv, StyledText().add("unexpected argument '").add(shown, Style::Invalid).add("' found"));
  }

  // The usage-error block: message, optional tip, usage line, pointer to --help.
  Stop error(const Level& lv, const StyledText& message,
             const std::optional<StyledText>& tip = std::nullopt) {
    StyledText t;
    t.add("error:", Style::Error).add(" ").add(message).add("\n");
    if (tip) t.add("\n  ").add("tip:", Style::Valid).add(" ").add(*tip).add("\n");
    t.add("\n").add("Usage:", Style::Header).add(" ").add(usage(lv)).add("\n\n");
    t.add("For more information, try '").add("--help", Style::Literal).add("'.\n");
    return Stop{t, false, 2};
  }

  const CommandSpec& root_;
  std::string bin_name_;
  const std::vector<std::string>& args_;
  // Holds the root matches and the globals collected across all levels; go moves it out on
  // success.
  Parsed parsed_;
};

}  // namespace

// bin_name starts every usage line and is the first word of the levels built from it.
std::variant<Parsed, Stop> parse_command_line(const CommandSpec& root, const std::string& bin_name,
                                              const std::vector<std::string>& args) {
  return Run(root, bin_name, args).go();
}

// Walks path like the help subcommand, but an unknown name silently ends the walk and the deepest
// command found so far is shown; "help" at a level with subcommands gives the help of "help".
StyledText render_help(const CommandSpec& root, const std::string& bin_name,
                       const std::vector<std::string>& path, bool long_help) {
  Level lv{&root, bin_name, {}, true};
  for (const std::string& name : path) {
    if (name == "help" && !lv.cmd->subcommands.empty()) return help_command_help(lv);
    const CommandSpec* sub = lv.cmd->find_subcommand(name);
    if (!sub) break;
    lv = lv.child(*sub);
  }
  return command_help(lv, long_help);
}

}  // namespace kestrune::cli::parser
