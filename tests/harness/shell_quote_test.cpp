// The words a test writes into a shell's command line reach the program as they were, one word
// each, whatever bytes they hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/harness.hpp"

namespace kestrune::testing {
namespace {

struct QuoteCase {
  std::string name;
  std::string word;
  std::string quoted;
};
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }

class ShellQuote : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(ShellQuote, TheShellReadsBackTheWord) {
  const QuoteCase& c = GetParam();
  EXPECT_EQ(shell_quote(c.word), c.quoted);
  // Two words of a command line, each printed on a line of its own by the shell's printf.
  const RunResult r =
      run_program({"/bin/sh", "-c", shell_command({"printf", "%s\\n", c.word, c.word})},
                  {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, c.word + "\n" + c.word + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShellQuote,
    ::testing::Values(QuoteCase{"Plain", "/usr/bin/env", "'/usr/bin/env'"},
                      QuoteCase{"Empty", "", "''"},
                      QuoteCase{"ASpace", "/tmp/a b/kestrune", "'/tmp/a b/kestrune'"},
                      QuoteCase{"AQuote", "it's", "'it'\\''s'"},
                      QuoteCase{"OnlyQuotes", "''", "''\\'''\\'''"},
                      QuoteCase{"WhatTheShellExpands", "$HOME `id` \"x\" \\ * ~ ; #",
                                "'$HOME `id` \"x\" \\ * ~ ; #'"},
                      QuoteCase{"ALineBreak", "a\nb", "'a\nb'"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestrune::testing
