/*
 * Checks the text helpers used in onboarding a client: the rules for client code and base domain,
 * the filling of placeholders, the JSON record and the host taken from a repository URL. The two
 * validators return nullopt for accepted input and otherwise the message for the user.
 */
#include "deployment/onboarding.hpp"

#include <gtest/gtest.h>

namespace tandaru::deployment {
namespace {

// Messages are compared in full, so a change of wording has to be made here as well.
const std::string kNoBlanks = "❌ Kode client tidak boleh mengandung spasi";
const std::string kCharset = "❌ Kode client hanya boleh mengandung huruf, angka, dash (-), atau underscore (_)";
const std::string kBadDomain = "❌ Format domain tidak valid";

// The blank rule is about the space character: a tab falls under the character rule. So does `é`,
// as only ASCII letters count.
TEST(Onboarding, ClientCodeRulesInOrder) {
  struct Case {
    std::string code;
    std::optional<std::string> message;
  } cases[] = {
      {"acme", std::nullopt},
      {"ACME_01-x", std::nullopt},
      {"", "❌ Kode client tidak boleh kosong"},
      {"acme corp", kNoBlanks},
      // The blank rule comes before the character rule.
      {"a.b c", kNoBlanks},
      {"acme.corp", kCharset},
      {"acme\tcorp", kCharset},
      {"{{tenant}}", kCharset},
      {"acmé", kCharset},
  };
  for (const auto& c : cases) EXPECT_EQ(check_client_code(c.code), c.message) << c.code;
}

// A domain needs at least one dot, and no part may be empty or begin with a dash. Capitals and
// one-letter parts are accepted.
TEST(Onboarding, BaseDomainRules) {
  struct Case {
    std::string domain;
    std::optional<std::string> message;
  } cases[] = {
      {"example.org", std::nullopt}, {"x-1.example.co", std::nullopt},
      {"A.B.C", std::nullopt},       {"", "❌ Base domain tidak boleh kosong"},
      {"localhost", kBadDomain},     {"-x.com", kBadDomain},
      {"x.-com", kBadDomain},        {"example..org", kBadDomain},
      {"example.org.", kBadDomain},  {"exa_mple.org", kBadDomain},
      {"example.org/x", kBadDomain},
  };
  for (const auto& c : cases) EXPECT_EQ(check_base_domain(c.domain), c.message) << c.domain;
}

TEST(Onboarding, PlaceholdersFilledEverywhereAndOnlyExactly) {
  EXPECT_EQ(fill_placeholders("{{tenant}}-{{tenant}} {{base_domain}} {{tenant}}", "acme", "example.org"),
            "acme-acme example.org acme");
  // Other spellings, by case or inner blanks, are left as they stand and raise no error.
  EXPECT_EQ(fill_placeholders("{{TENANT}} {{ tenant }} {{Base_Domain}}", "acme", "example.org"),
            "{{TENANT}} {{ tenant }} {{Base_Domain}}");
  EXPECT_EQ(fill_placeholders("no placeholders\n", "acme", "example.org"), "no placeholders\n");
}

TEST(Onboarding, RecordIsIndentedJsonWithoutLineEnd) {
  EXPECT_EQ(onboarding_json("acme", "example.org"),
            "{\n  \"client_code\": \"acme\",\n  \"base_domain\": \"example.org\"\n}");
}

TEST(Onboarding, RepositoryHost) {
  // User, port and the brackets of an IPv6 address are dropped. Local paths and file URLs come
  // back whole, and in `./a:b` the slash before the colon keeps `.` from being read as a host.
  const std::pair<const char*, const char*> cases[] = {
      {"ssh://git@git.example.test:2229/tandaru/on-premises/index.git", "git.example.test"},
      {"ssh://git.example.test/x.git", "git.example.test"},
      {"git@git.example.test:group/x.git", "git.example.test"},
      {"https://user@git.example.test/x.git", "git.example.test"},
      {"ssh://git@[::1]:2229/x.git", "::1"},
      {"/srv/git/index.git", "/srv/git/index.git"},
      {"file:///srv/git/index.git", "file:///srv/git/index.git"},
      {"./a:b/index.git", "./a:b/index.git"},
  };
  for (auto [url, host] : cases) EXPECT_EQ(repository_host(url), host) << url;
}

}  // namespace
}  // namespace tandaru::deployment
