/*
 * Tests that the command-line parser turns an argv list into a parsed command record, or into help
 * or error text with an exit status and a target stream. A table of cases drives most of the
 * checks. Separate tests cover help layout, usage names, colour rules and invariants of the
 * command definition. parse_line adds a fixed program path as argv[0] so that every usage line
 * names the same program. The Environment argument supplies terminal flags and environment
 * variables, and only the colour tests vary it.
 */
#include "cli/command_line.hpp"

#include <gtest/gtest.h>

#include "cli/definition.hpp"
#include "unit/cli/command_line_cases.hpp"

namespace kestrune::cli {
namespace {

using cases::Case;
using cases::Out;

// The default Environment yields text without escape sequences, which the colour-stripping test
// relies on when it compares against it.
ParseOutcome parse_line(const std::vector<std::string>& args, Environment env = {}) {
  std::vector<std::string> argv = {"/usr/bin/kestrune"};
  argv.insert(argv.end(), args.begin(), args.end());
  return parse(argv, env);
}

class CommandLineTable : public ::testing::TestWithParam<Case> {};

// A case with a record must parse with empty text. Any other case must fail to parse and match the
// listed status, stream and opening text.
TEST_P(CommandLineTable, ParsesAsListed) {
  const Case& c = GetParam();
  ParseOutcome out = parse_line(c.args);
  if (c.record) {
    ASSERT_TRUE(out.cli.has_value()) << out.text;
    EXPECT_TRUE(*out.cli == *c.record);
    EXPECT_EQ(out.text, "");
    return;
  }
  EXPECT_FALSE(out.cli.has_value());
  EXPECT_EQ(out.status, c.status);
  EXPECT_EQ(out.to_stdout, c.stream == Out::Stdout);
  // Only the leading part is compared, so a case lists just its first lines. If the output is
  // shorter than that, the shorter substring makes the check fail.
  EXPECT_EQ(out.text.substr(0, c.first_lines.size()), c.first_lines) << out.text;
  // Every error output has a fixed frame: the error, a blank line, a usage line, another blank
  // line, and a closing hint to try '--help'.
  if (out.text.starts_with("error: ")) {
    EXPECT_TRUE(out.text.ends_with("\n\nFor more information, try '--help'.\n")) << out.text;
    EXPECT_NE(out.text.find("\n\nUsage: kestrune"), std::string::npos) << out.text;
  }
}

// The case name becomes the test name, so names must be unique and valid gtest identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, CommandLineTable, ::testing::ValuesIn(cases::command_line_cases()),
                         [](const auto& info) { return info.param.name; });

// --config is global. Placed before the command, between command and subcommand, or after the
// subcommand's flags, it must give an equal record.
TEST(CommandLine, ConfigBeforeAndAfterTheCommandGiveTheSameCli) {
  auto before = parse_line({"--config", "/etc/k.toml", "setup", "runtime", "--json"});
  auto after = parse_line({"setup", "runtime", "--json", "--config", "/etc/k.toml"});
  auto between = parse_line({"setup", "--config", "/etc/k.toml", "runtime", "--json"});
  ASSERT_TRUE(before.cli && after.cli && between.cli);
  EXPECT_TRUE(*before.cli == *after.cli);
  EXPECT_TRUE(*before.cli == *between.cli);
  EXPECT_EQ(before.cli->config, std::filesystem::path("/etc/k.toml"));
}

TEST(CommandLine, RootHelpListsVisibleCommandsInOrderAndNothingHidden) {
  auto out = parse_line({"--help"});
  std::vector<std::string> listed;
  // The block runs from "Commands:" to the first blank line. If no blank line follows, end is npos
  // and substr takes the rest of the text.
  std::size_t at = out.text.find("Commands:\n");
  ASSERT_NE(at, std::string::npos);
  std::size_t end = out.text.find("\n\n", at);
  std::string block = out.text.substr(at, end - at);
  // Each command line starts with "\n  ", and p + 3 skips those three characters. For example, "\n
  // daemon   Run" yields "daemon", cut at the first space or newline.
  for (std::size_t p = block.find("\n  "); p != std::string::npos; p = block.find("\n  ", p + 1)) {
    std::size_t name_end = block.find_first_of(" \n", p + 3);
    listed.push_back(block.substr(p + 3, name_end - p - 3));
  }
  EXPECT_EQ(listed,
            (std::vector<std::string>{"audio-devices", "daemon", "status", "say", "benchmark",
                                      "stop", "cancel", "voices", "config", "setup", "help"}));
  // Hidden command names begin with "__", so that sequence must not appear anywhere in the help.
  EXPECT_EQ(out.text.find("__"), std::string::npos);
}

TEST(CommandLine, UsageLinesShowTheProgramFileName) {
  // Only the file name of argv[0] ("kr") appears in usage. The unknown option "--x" forces an
  // error that includes the usage line.
  std::vector<std::string> argv = {"/opt/bin/kr", "status", "--x"};
  auto out = parse(argv, {});
  EXPECT_NE(out.text.find("\nUsage: kr status [OPTIONS]\n"), std::string::npos) << out.text;
}

TEST(CommandLine, HelpListsDefaultsPossibleValuesAndAlias) {
  auto model = parse_line({"setup", "model", "--help"}).text;
  EXPECT_NE(model.find("--download <MODEL>"), std::string::npos);
  EXPECT_NE(model.find("[aliases: --model]"), std::string::npos);
  EXPECT_NE(model.find("[default: human] [possible values: human, json]"), std::string::npos);
  auto bench = parse_line({"benchmark", "--help"}).text;
  EXPECT_NE(bench.find("--warmup <WARMUP>"), std::string::npos);
  EXPECT_NE(bench.find("[default: 5]"), std::string::npos);
  EXPECT_NE(bench.find("Override the configured model voice for this benchmark"),
            std::string::npos);
}

// For "setup all", both -h and --help show the help line that points to longer help. "setup model"
// shows a plain -h, --help entry without that pointer.
TEST(CommandLine, HelpOptionOfAllPointsToTheLongHelp) {
  EXPECT_NE(parse_line({"setup", "all", "-h"}).text.find("Print help (see more with '--help')"),
            std::string::npos);
  EXPECT_NE(parse_line({"setup", "all", "--help"}).text.find("Print help (see more with '--help')"),
            std::string::npos);
  auto model = parse_line({"setup", "model", "-h"}).text;
  EXPECT_NE(model.find("  -h, --help"), std::string::npos);
  EXPECT_EQ(model.find("see more"), std::string::npos);
}

// One colour scenario: whether output goes to a terminal, the environment variables visible to the
// parser, and whether colour is expected.
struct ColourCase {
  std::string name;
  bool terminal;
  std::map<std::string, std::string> vars;
  bool colour;
};

// Makes gtest print only the scenario name when a case fails.
void PrintTo(const ColourCase& c, std::ostream* os) { *os << c.name; }

class Colour : public ::testing::TestWithParam<ColourCase> {};

TEST_P(Colour, FollowsTheConventions) {
  const auto& c = GetParam();
  EXPECT_EQ(use_colour(c.terminal, c.vars), c.colour);
  // The same terminal flag fills both of the Environment's first two fields, and the variables
  // fill the third.
  Environment env{c.terminal, c.terminal, c.vars};
  auto err = parse_line({"status", "--nope"}, env).text;
  auto help = parse_line({"--help"}, env).text;
  // Colour is detected by any ESC byte, in both error text and help text.
  EXPECT_EQ(err.find('\x1b') != std::string::npos, c.colour);
  EXPECT_EQ(help.find('\x1b') != std::string::npos, c.colour);
}

// The rules the table pins down: a non-empty NO_COLOR always disables colour. Otherwise,
// CLICOLOR_FORCE with any value but "0" (even an empty one) forces colour, even without a
// terminal, with TERM=dumb or with CLICOLOR=0. Without force, colour needs a terminal, and then
// TERM must be set and not "dumb" or CLICOLOR must be set. CLICOLOR=0 turns colour off.
// CLICOLOR_FORCE=0 does not disable colour on a terminal.
INSTANTIATE_TEST_SUITE_P(
    Cases, Colour,
    ::testing::Values(
        ColourCase{"NoTerminal", false, {{"TERM", "xterm"}}, false},
        ColourCase{"Terminal", true, {{"TERM", "xterm"}}, true},
        ColourCase{"DumbTerminal", true, {{"TERM", "dumb"}}, false},
        ColourCase{"TerminalWithoutTerm", true, {}, false},
        ColourCase{"TerminalWithoutTermButClicolor", true, {{"CLICOLOR", "1"}}, true},
        ColourCase{"NoColor", true, {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, false},
        ColourCase{"EmptyNoColorIsIgnored", true, {{"TERM", "xterm"}, {"NO_COLOR", ""}}, true},
        ColourCase{"ClicolorZero", true, {{"TERM", "xterm"}, {"CLICOLOR", "0"}}, false},
        ColourCase{"ForceWithoutTerminal", false, {{"CLICOLOR_FORCE", "1"}}, true},
        ColourCase{"ForceAnyValueButZero", false, {{"CLICOLOR_FORCE", "no"}}, true},
        ColourCase{"ForceEmptyWithoutTerminal", false, {{"CLICOLOR_FORCE", ""}}, true},
        ColourCase{"ForceWithoutTerminalBeatsClicolorZero",
                   false,
                   {{"CLICOLOR", "0"}, {"CLICOLOR_FORCE", "1"}},
                   true},
        ColourCase{"ForceZero", false, {{"CLICOLOR_FORCE", "0"}}, false},
        ColourCase{"ForceZeroOnTerminal", true, {{"TERM", "xterm"}, {"CLICOLOR_FORCE", "0"}}, true},
        ColourCase{"EmptyNoColorDoesNotStopForce",
                   false,
                   {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", ""}},
                   true},
        ColourCase{"NoColorBeatsForce", false, {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, false},
        ColourCase{"ForceOnDumbTerminal", true, {{"TERM", "dumb"}, {"CLICOLOR_FORCE", "1"}}, true},
        ColourCase{"ForceBeatsClicolorZero",
                   true,
                   {{"TERM", "xterm"}, {"CLICOLOR", "0"}, {"CLICOLOR_FORCE", "1"}},
                   true},
        ColourCase{"NoColorBeatsForceOnTerminal",
                   true,
                   {{"TERM", "xterm"}, {"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}},
                   false}),
    [](const auto& info) { return info.param.name; });

TEST(CommandLine, ColourDoesNotChangeTheText) {
  Environment env{true, true, {{"TERM", "xterm"}}};
  auto coloured = parse_line({"setup", "model", "--list", "--json"}, env).text;
  std::string stripped;
  // Skips each escape sequence from ESC through the next 'm'. Colour may only add such sequences
  // and must leave the visible text unchanged.
  for (std::size_t i = 0; i < coloured.size(); ++i) {
    if (coloured[i] == '\x1b') {
      i = coloured.find('m', i);
      continue;
    }
    stripped += coloured[i];
  }
  EXPECT_EQ(stripped, parse_line({"setup", "model", "--list", "--json"}).text);
}

TEST(CommandLine, CommandNamesFollowTheDefinition) {
  // The hidden worker command parses like any visible one and keeps its "__" name. The result is
  // dereferenced without a check, so a parse failure here would crash rather than fail.
  EXPECT_EQ(parse_line({"__audiocpp-worker", "--spec", "{}"}).cli->command.name(),
            "__audiocpp-worker");
  EXPECT_EQ(parse_line({"audio-devices"}).cli->command.name(), "audio-devices");
  EXPECT_EQ(parse_line({"setup"}).cli->command.name(), "setup");
}

}  // namespace
}  // namespace kestrune::cli

namespace kestrune::cli {
namespace {

// Every relation in the definition names an argument of the same command, so a misspelt id
// cannot silently drop a conflict or a requirement.
void expect_relations_resolve(const parser::CommandSpec& cmd) {
  // Checks both conflict and requirement ids against the same command, then recurses so that every
  // nested subcommand is checked too.
  for (const auto& arg : cmd.args) {
    for (const auto& id : arg.conflicts)
      EXPECT_NE(cmd.find_arg(id), nullptr) << cmd.name << " " << id;
    for (const auto& id : arg.requirements) {
      EXPECT_NE(cmd.find_arg(id), nullptr) << cmd.name << " " << id;
    }
  }
  for (const auto& sub : cmd.subcommands) expect_relations_resolve(sub);
}

TEST(Definition, RelationsNameArgumentsOfTheirCommand) {
  expect_relations_resolve(command_line_definition());
}

TEST(Definition, SeventeenTopLevelCommandsSevenOfThemHidden) {
  auto root = command_line_definition();
  ASSERT_EQ(root.subcommands.size(), 17u);
  int hidden = 0;
  for (const auto& c : root.subcommands) {
    // A bool adds 0 or 1. Exactly the commands whose names begin with "__" must be hidden, seven
    // of them.
    hidden += c.hidden;
    EXPECT_EQ(c.hidden, c.name.starts_with("__")) << c.name;
  }
  EXPECT_EQ(hidden, 7);
}

}  // namespace
}  // namespace kestrune::cli

namespace kestrune::cli {
namespace {

TEST(CommandLine, ProgramNameThatIsNotUtf8IsShownAsKestrune) {
  // The \xff byte makes argv[0] invalid UTF-8, so usage falls back to "kestrune". The extra "now"
  // makes parse print an error that includes the usage line.
  auto out = parse({"/bin/\xff", "stop", "now"}, {});
  EXPECT_NE(out.text.find("\nUsage: kestrune stop [OPTIONS]\n"), std::string::npos) << out.text;
}

}  // namespace
}  // namespace kestrune::cli
