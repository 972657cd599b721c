// The yardstick of the program's start: a C++ program that does nothing, linked against the same
// core libraries as kestrune (the C++ runtime, fmt and utf8proc), so that the loader maps and
// relocates the same set. The calls below never run; they keep each library a real dependency.
#include <fmt/format.h>
#include <utf8proc.h>

#include <string>

int main(int argc, char**) {
  if (argc > 1000) {
    std::string text = fmt::format("{}", argc);
    return utf8proc_version()[0] + static_cast<int>(text.size());
  }
  return 0;
}
