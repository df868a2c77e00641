#pragma once
// The pieces of `deployment init` that need no outside world: the rules for
// the operator's answers, the template placeholders, the onboarding record
// and the host of the template repository's URL.
#include <optional>
#include <string>

namespace tandaru::deployment {

// nullopt when the trimmed answer is acceptable, else the message to show
// (the first broken rule).
std::optional<std::string> check_client_code(const std::string& code);
std::optional<std::string> check_base_domain(const std::string& domain);

// Every "{{tenant}}" replaced by the client code, then every
// "{{base_domain}}" by the base domain; nothing else is touched.
std::string fill_placeholders(const std::string& text, const std::string& client_code, const std::string& base_domain);

// onboarding.json: {"client_code", "base_domain"} in that order, two-space
// indentation, no line feed after the closing brace.
std::string onboarding_json(const std::string& client_code, const std::string& base_domain);

// The server host of a Git URL: "ssh://git@host:2229/x.git", "git@host:x.git"
// and "https://host/x.git" give "host". A local path or file:// URL has no
// host; the URL itself is returned so the hint still names something.
std::string repository_host(const std::string& url);

}  // namespace tandaru::deployment
