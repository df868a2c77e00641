#pragma once
// Reading the working folder's .env and .env.example (KEY=VALUE lines).
#include <map>
#include <string>

namespace tandaru::installer {

struct Session;

// Lines are trimmed; empty lines and lines starting with "#" carry nothing;
// a line with "=" gives key (before the first "=") and value, both trimmed,
// taken literally (quotes stay). The last of repeated keys counts.
std::map<std::string, std::string> parse_env_content(const std::string& text);

// The first non-empty value of `key` in .env, then .env.example, of the
// working folder (unreadable files are skipped); else `fallback`.
std::string env_value(const Session& s, const std::string& key, const std::string& fallback);

}  // namespace tandaru::installer
