// TRY and TOML_TRY are statement expressions. When one returns from inside a braced list
// (`Value::object({{"k", TRY(f())}})`, `Foo{TRY(a), TRY(b)}`), g++ does not destroy the elements
// the list had already built, so every error path through such a list leaks. This check reads
// every source under src/ and fails on each use that sits in a braced list; the sound form
// evaluates into locals first.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The source with comments, string and character literals and preprocessor lines blanked out;
// line breaks stay so offsets map to the same lines.
std::string code_only(const std::string& s) {
  std::string out = s;
  auto blank = [&](size_t from, size_t to) {
    for (size_t k = from; k < to && k < out.size(); ++k)
      if (out[k] != '\n') out[k] = ' ';
  };
  size_t i = 0;
  bool line_start = true;
  while (i < s.size()) {
    char c = s[i];
    if (line_start && c == '#') {
      size_t end = i;
      for (;;) {  // a directive runs on through escaped line breaks
        end = s.find('\n', end);
        if (end == std::string::npos) end = s.size();
        if (end > 0 && end < s.size() && s[end - 1] == '\\') {
          ++end;
          continue;
        }
        break;
      }
      blank(i, end);
      i = end;
      continue;
    }
    if (c == '\n') {
      line_start = true;
      ++i;
      continue;
    }
    if (c != ' ' && c != '\t') line_start = false;
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
      size_t end = s.find('\n', i);
      if (end == std::string::npos) end = s.size();
      blank(i, end);
      i = end;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      size_t end = s.find("*/", i + 2);
      end = end == std::string::npos ? s.size() : end + 2;
      blank(i, end);
      i = end;
    } else if (c == 'R' && i + 1 < s.size() && s[i + 1] == '"' &&
               (i == 0 || !ident_char(s[i - 1]) || s[i - 1] == '8' || s[i - 1] == 'u' ||
                s[i - 1] == 'U' || s[i - 1] == 'L')) {
      size_t open = s.find('(', i + 2);
      std::string close = ")" + s.substr(i + 2, open - (i + 2)) + "\"";
      size_t end = s.find(close, open);
      end = end == std::string::npos ? s.size() : end + close.size();
      blank(i, end);
      i = end;
    } else if (c == '"' || (c == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(
                                                        s[i - 1]))))) {  // not a digit separator
      size_t k = i + 1;
      while (k < s.size() && s[k] != c) k += s[k] == '\\' ? 2 : 1;
      blank(i, k + 1);
      i = k + 1;
    } else {
      ++i;
    }
  }
  return out;
}

size_t previous_significant(const std::string& code, size_t pos) {
  while (pos > 0) {
    --pos;
    if (!std::isspace(static_cast<unsigned char>(code[pos]))) return pos;
  }
  return std::string::npos;
}

// Whether the brace at `open` begins a block (a body or compound statement) rather than a braced
// list.
bool opens_block(const std::string& code, size_t open) {
  size_t p = previous_significant(code, open);
  if (p == std::string::npos) return true;
  char c = code[p];
  if (c == ')' || c == ';' || c == '}' || c == ']' || c == ':') return true;
  if (c == '{') return opens_block(code, p);  // a list inside a list, or a block inside a block
  if (!ident_char(c) && c != '>' && c != '&' && c != '*') return false;
  // A word or a type: a block after a keyword that takes one, or after a trailing return type.
  size_t end = p + 1;
  size_t start = end;
  while (start > 0 && ident_char(code[start - 1])) --start;
  std::string word = code.substr(start, end - start);
  for (const char* keyword : {"else", "do", "try", "const", "noexcept", "override", "final",
                              "mutable", "namespace", "struct", "class", "union", "enum"})
    if (word == keyword) return true;
  // Walk back over a type (names, scopes, template arguments, pointers and references) to see
  // whether it follows `->`.
  size_t q = end;
  int angle = 0;
  while (q > 0) {
    char d = code[q - 1];
    if (d == '>' && q >= 2 && code[q - 2] == '-' && angle == 0) return true;
    if (d == '>') {
      ++angle;
    } else if (d == '<') {
      if (angle == 0) return false;
      --angle;
    } else if (!(ident_char(d) || d == ':' || d == '&' || d == '*' || d == ',' ||
                 std::isspace(static_cast<unsigned char>(d)))) {
      return false;
    } else if (d == ',' && angle == 0) {
      return false;
    }
    --q;
  }
  return false;
}

// The line of every TRY or TOML_TRY in `code` that a braced list encloses.
std::vector<size_t> tries_in_braced_lists(const std::string& code) {
  std::vector<size_t> lines;
  for (const std::string name : {"TRY(", "TOML_TRY("}) {
    for (size_t at = code.find(name); at != std::string::npos; at = code.find(name, at + 1)) {
      if (at > 0 && ident_char(code[at - 1])) continue;
      int depth = 0;
      for (size_t k = at; k-- > 0;) {
        char c = code[k];
        if (c == ')' || c == ']' || c == '}') {
          ++depth;
        } else if (c == '(' || c == '[' || c == '{') {
          if (depth > 0) {
            --depth;
          } else if (c == '{') {
            if (!opens_block(code, k))
              lines.push_back(1 + std::count(code.begin(), code.begin() + at, '\n'));
            break;
          }
        }
      }
    }
  }
  return lines;
}

std::vector<size_t> scan(const std::string& source) {
  return tries_in_braced_lists(code_only(source));
}

struct PlacementCase {
  std::string name;
  std::string source;
  std::vector<size_t> lines;
};

void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.name; }

class TryPlacement : public testing::TestWithParam<PlacementCase> {};

TEST_P(TryPlacement, FindsUsesInsideBracedLists) {
  EXPECT_EQ(scan(GetParam().source), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TryPlacement,
    testing::Values(
        PlacementCase{"local", "Result<int> f() {\n  auto x = TRY(g());\n  return x;\n}", {}},
        PlacementCase{"call_argument", "Result<int> f() {\n  return h(TRY(g()), 1);\n}", {}},
        PlacementCase{"object_member",
                      "Result<Value> f() {\n  return Value::object({{\"k\", TRY(g())}});\n}",
                      {2}},
        PlacementCase{
            "aggregate", "Result<P> f() {\n  return P{\n    TRY(a()), TRY(b())};\n}", {3, 3}},
        PlacementCase{"returned_list", "Result<P> f() {\n  return {TRY(a())};\n}", {2}},
        PlacementCase{"argument_in_list", "Result<P> f() {\n  return P{h(TRY(a()))};\n}", {2}},
        PlacementCase{"toml", "Mapped<P> f() {\n  return P{.a = TOML_TRY(a())};\n}", {2}},
        PlacementCase{"lambda_body",
                      "void f() {\n  auto l = [&]() -> Result<std::vector<int>> {\n"
                      "    return TRY(g());\n  };\n}",
                      {}},
        PlacementCase{"lambda_in_list", "auto v = V{[] { TRY(g()); return 1; }};", {}},
        PlacementCase{"compound_statements",
                      "Result<int> f() {\n  if (x) {\n    {\n      TRY(g());\n    }\n  } else {\n"
                      "    TRY(h());\n  }\n  switch (y) {\n    case 1: {\n      TRY(g());\n"
                      "    }\n  }\n}",
                      {}},
        PlacementCase{"comments_and_strings",
                      "// Foo{TRY(a)}\nconst char* s = \"{TRY(a)}\";\nauto r = R\"x({TRY(a)})x\";",
                      {}},
        PlacementCase{"other_names", "auto v = V{RETRY(a()), MY_TRY(b())};", {}}));

TEST(TryPlacement, NoSourceUsesTryInsideABracedList) {
  fs::path src = fs::path(KESTRUNE_SOURCE_DIR) / "src";
  ASSERT_TRUE(fs::is_directory(src)) << src;
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    for (size_t line : scan(text.str()))
      found.push_back(fs::relative(entry.path(), src).string() + ":" + std::to_string(line));
  }
  EXPECT_TRUE(found.empty()) << "evaluate into a local first: " << testing::PrintToString(found);
}

}  // namespace
