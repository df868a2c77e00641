#pragma once
// The installation summary, the last install step: a banner, then one row per
// part of the running stack with its address and, where the user signs in,
// the user name and password, with the notes the user must act on. Built
// from the final .env and .env.example and the values the feature setup kept
// for external services. Showing the passwords is its purpose.
#include <string>

#include "base/error.hpp"

namespace tandaru::installer {

struct Session;

// One row: the label padded to 15 characters, " : " and the value.
void summary_row(Session& s, const std::string& label, const std::string& value);

// Never fails.
Status print_build_summary(Session& s);

}  // namespace tandaru::installer
