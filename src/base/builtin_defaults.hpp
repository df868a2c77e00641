#pragma once
// The settings defaults built into the executable: the lowest layer under the
// installed defaults file, so a lone executable works as the standard
// installation. load_default_settings() (base/settings.hpp) lays the first
// readable installed defaults file ($TANDARU_DEFAULTS_FILE, else
// "defaults.yaml" beside the executable, else "../share/tandaru/defaults.yaml"
// relative to it, else /etc/tandaru/defaults.yaml) over these, key by key.
// Neither layer prints anything when read.
#include <string>
#include <string_view>

#include "base/settings.hpp"

namespace tandaru {

// The text of config/defaults.yaml as it was when the executable was built
// (a generated source, see cmake/embed_defaults.cmake).
std::string_view builtin_defaults_yaml();

// Parses settings text as read_settings_file does; `origin` names it in
// errors.
Result<Settings::Map> parse_settings(const std::string& text, const std::string& origin);

}  // namespace tandaru
