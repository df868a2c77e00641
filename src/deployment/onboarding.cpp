/*
 * Checks the two answers, puts them into template text and a JSON record, and cuts the host out of
 * a Git URL. The functions share no state and do no I/O. Filling and JSON output take their
 * arguments unchecked, so running the checks first is the caller's job.
 */
#include "deployment/onboarding.hpp"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

namespace tandaru::deployment {

namespace {

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Continues after the inserted text, so a replacement that itself contains the search text is
    // not replaced again and the loop ends.
    pos += to.size();
  }
  return text;
}

}  // namespace

std::optional<std::string> check_client_code(const std::string& code) {
  static const RE2 kPattern("^[a-zA-Z0-9_-]+$");
  if (code.empty()) return "❌ Kode client tidak boleh kosong";
  // The pattern below refuses a space too; testing it first gives the operator the more exact
  // message.
  if (code.find(' ') != std::string::npos) return "❌ Kode client tidak boleh mengandung spasi";
  if (!RE2::FullMatch(code, kPattern)) {
    return "❌ Kode client hanya boleh mengandung huruf, angka, dash (-), atau underscore (_)";
  }
  return std::nullopt;
}

std::optional<std::string> check_base_domain(const std::string& domain) {
  // At least one dot is required and no label may start with a dash: "localhost" fails,
  // "app.example.com" passes.
  static const RE2 kPattern(R"(^[a-zA-Z0-9][a-zA-Z0-9-]*(\.[a-zA-Z0-9][a-zA-Z0-9-]*)+$)");
  if (domain.empty()) return "❌ Base domain tidak boleh kosong";
  if (!RE2::FullMatch(domain, kPattern)) return "❌ Format domain tidak valid";
  return std::nullopt;
}

std::string fill_placeholders(const std::string& text, const std::string& client_code, const std::string& base_domain) {
  return replace_all(replace_all(text, "{{tenant}}", client_code), "{{base_domain}}", base_domain);
}

std::string onboarding_json(const std::string& client_code, const std::string& base_domain) {
  nlohmann::ordered_json doc;
  doc["client_code"] = client_code;
  doc["base_domain"] = base_domain;
  return doc.dump(2);
}

std::string repository_host(const std::string& url) {
  std::string rest;
  auto scheme = url.find("://");
  if (scheme != std::string::npos) {
    if (url.compare(0, scheme, "file") == 0) return url;
    rest = url.substr(scheme + 3);
    rest = rest.substr(0, rest.find('/'));
  } else {
    // scp-like "user@host:path"; a local path has no colon before its first slash.
    auto colon = url.find(':');
    auto slash = url.find('/');
    if (colon == std::string::npos || (slash != std::string::npos && slash < colon)) return url;
    rest = url.substr(0, colon);
  }
  auto at = rest.rfind('@');
  if (at != std::string::npos) rest = rest.substr(at + 1);
  // A bracketed IPv6 address has colons of its own, so it must leave before the port is cut at the
  // first colon: "[::1]:22" gives "::1".
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    return close == std::string::npos ? rest : rest.substr(1, close - 1);
  }
  rest = rest.substr(0, rest.find(':'));
  return rest.empty() ? url : rest;
}

}  // namespace tandaru::deployment
