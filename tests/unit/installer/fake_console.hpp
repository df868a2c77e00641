#pragma once
// A scripted console for the arrow-key menus.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "base/term.hpp"

namespace tandaru::installer::testing {

// A scripted console: each read_keys returns the next entry; running out is
// end of input.
class FakeConsole : public term::Console {
 public:
  std::deque<Result<std::string>> keys;
  std::deque<Result<std::string>> secrets;
  bool grant_raw = true;
  bool raw = false;
  int enters = 0;
  int restores = 0;

  bool enter_raw() override {
    ++enters;
    raw = grant_raw;
    return grant_raw;
  }
  void restore() override {
    ++restores;
    raw = false;
  }
  Result<std::string> read_keys() override {
    EXPECT_TRUE(raw) << "keys read outside raw mode";
    if (keys.empty()) return Error(term::kEndOfInput);
    auto k = keys.front();
    keys.pop_front();
    return k;
  }
  Result<std::string> read_secret_line() override {
    if (secrets.empty()) return Error(term::kEndOfInput);
    auto s = secrets.front();
    secrets.pop_front();
    return s;
  }
};

}  // namespace tandaru::installer::testing
