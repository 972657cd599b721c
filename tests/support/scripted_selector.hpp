#pragma once
// A setup selector for tests: it answers each menu and prompt from a script kept by title, used
// in order, and remembers what every menu and prompt showed. A question the script has no answer
// for fails the flow, so an unexpected menu shows up as an error rather than a hang.
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "setup/menu/wizard.hpp"

namespace kestrune::testing {

class ScriptedSelector : public setup::wizard::SetupSelector {
 public:
  struct Menu {
    std::string title;
    std::string description;
    std::vector<setup::wizard::MenuItem> items;
    size_t start = 0;
  };
  struct Prompt {
    std::string title;
    std::string prompt;
  };
  // Answers by title, used in order.
  std::map<std::string, std::deque<std::optional<size_t>>> choices;
  std::map<std::string, std::deque<std::optional<std::string>>> lines;
  std::vector<Menu> menus;
  std::vector<Prompt> prompts;

  Result<std::optional<size_t>> select(std::string_view title, std::string_view description,
                                       const std::vector<setup::wizard::MenuItem>& items,
                                       size_t start) override {
    menus.push_back({std::string(title), std::string(description), items, start});
    return next(choices, title);
  }
  Result<std::optional<std::string>> input(std::string_view title,
                                           std::string_view prompt) override {
    prompts.push_back({std::string(title), std::string(prompt)});
    return next(lines, title);
  }

  // The first menu shown with `title`, or null.
  const Menu* menu(const std::string& title) const {
    for (const Menu& m : menus)
      if (m.title == title) return &m;
    return nullptr;
  }
  // The titles of the menus in the order they were shown.
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const Menu& m : menus) out.push_back(m.title);
    return out;
  }

 private:
  template <typename T>
  static Result<std::optional<T>> next(std::map<std::string, std::deque<std::optional<T>>>& script,
                                       std::string_view title) {
    auto it = script.find(std::string(title));
    if (it == script.end() || it->second.empty())
      return fail("no answer for " + std::string(title));
    std::optional<T> answer = it->second.front();
    it->second.pop_front();
    return answer;
  }
};

}  // namespace kestrune::testing
