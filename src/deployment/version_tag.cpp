#include "deployment/version_tag.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tandaru::deployment {

namespace {

std::string_view trim_view(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// The decimal number at the start of `s` (optional sign, then digits);
// nullopt when there is none or it does not fit.
std::optional<int64_t> leading_number(std::string_view s) {
  s = trim_view(s);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr == s.data()) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace

int week_of_month(int day_of_month) { return (day_of_month - 1) / 7 + 1; }

std::string version_base(const std::tm& local) {
  return fmt::format("{}.{:02}.{}", local.tm_year + 1900, local.tm_mon + 1, week_of_month(local.tm_mday));
}

std::string next_version(const std::string& base, const std::string& tag_listing) {
  int64_t highest = 0;
  for (auto line : split(tag_listing, '\n')) {
    line = trim_view(line);
    if (line.empty()) continue;
    auto parts = split(line, '.');
    if (parts.size() != 4) continue;
    auto n = leading_number(parts[3]);
    if (n && *n > highest) highest = *n;
  }
  // The largest representable number has no successor; it stays as it is
  // rather than wrapping around to a negative version.
  if (highest < INT64_MAX) ++highest;
  return fmt::format("{}.{}", base, highest);
}

}  // namespace tandaru::deployment
