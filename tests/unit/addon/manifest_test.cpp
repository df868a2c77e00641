/*
 * Checks the addon manifest at two levels. The first tests feed JSON text straight to
 * parse_manifest and validate_manifest, which separates malformed input from broken length rules.
 * The AddonFolder tests then write index.json into a temporary folder and call the functions that
 * take a path, to see how the same failures are worded there. Expected messages are exact except
 * where the JSON parser adds its own detail.
 */
#include "addon/manifest.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tandaru::addon {
namespace {

using test::TempDir;

// Repeats a whole string, which the std::string fill constructor cannot do; it is needed for
// characters of several bytes.
std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

struct ManifestCase {
  const char* label;
  std::string json;
  std::string error;  // "" = valid
};

TEST(ValidateManifest, LengthRules) {
  const std::string ok = "";
  // Limits count bytes: 14 characters of 3 bytes make 42 and break the limit of 40. Key and name
  // are trimmed first, so 12 letters between blanks pass, and Unicode spaces are trimmed too. The
  // description is not trimmed: 250 letters and 6 spaces make 256, one too many. In the last row
  // forms stands first in the text, yet the apis error is reported, so the order of checks is
  // fixed by the validator.
  const ManifestCase cases[] = {
      {"minimal", R"({"addon_key":"abc","name":"Addon"})", ok},
      {"key of 12 letters with blanks around", R"({"addon_key":"  abcdefghijkl  "})", ok},
      {"key of 13 letters", R"({"addon_key":"abcdefghijklm"})", "addon_key max length is 12 characters"},
      {"key of only blanks", R"({"addon_key":"    "})", ok},
      {"name of 40 letters", R"({"name":")" + std::string(40, 'n') + R"("})", ok},
      {"name of 14 three-byte characters", R"({"name":")" + repeat("\xE2\x82\xAC", 14) + R"("})",
       "name max length is 40 characters"},
      {"name padded with Unicode spaces", R"({"name":"\u00a0\u3000)" + std::string(40, 'n') + R"(\u2003"})", ok},
      {"description of 255 bytes", R"({"description":")" + std::string(255, 'd') + R"("})", ok},
      {"description of 256 bytes", R"({"description":")" + std::string(256, 'd') + R"("})",
       "description max length is 255 characters"},
      {"description counted untrimmed", R"({"description":")" + std::string(250, 'd') + "      " + R"("})",
       "description max length is 255 characters"},
      {"view name of 51 bytes", R"({"views":{"main":{"name":")" + std::string(51, 'v') + R"("}}})",
       "views.main.name max length is 50 characters"},
      {"form description of 256 bytes", R"({"forms":{"f1":{"description":")" + std::string(256, 'x') + R"("}}})",
       "forms.f1.description max length is 255 characters"},
      {"entry with an empty name", R"({"actions":{"a":{"name":""}}})", ok},
      {"null section and null entry", R"({"actions":null,"apis":{"x":null},"scripts":{}})", ok},
      {"keys in any letter case", R"({"ADDON_KEY":"abcdefghijklm"})", "addon_key max length is 12 characters"},
      {"section key in upper case", R"({"Scripts":{"s":{"NAME":")" + std::string(51, 's') + R"("}}})",
       "scripts.s.name max length is 50 characters"},
      {"last of two case variants wins", R"({"name":")" + std::string(41, 'n') + R"(","NAME":"short"})", ok},
      {"unknown members ignored", R"({"addon_key":"k","extra":[1,2,{"a":null}]})", ok},
      {"sections checked in order",
       R"({"forms":{"f":{"name":")" + std::string(51, 'f') + R"("}},"apis":{"a":{"name":")" + std::string(51, 'a') +
           R"("}}})",
       "apis.a.name max length is 50 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto m = parse_manifest(c.json);
    // Parsing must succeed even for rows that expect an error, which ties each message to
    // validation.
    ASSERT_TRUE(m) << m.error().message();
    auto st = validate_manifest(*m);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(ParseManifest, RejectsWrongTypesAndBrokenJson) {
  // Sections must be objects of objects, and text after the closing brace is refused. Null is the
  // exception: the rows above accept it for a section or an entry.
  for (const char* bad : {R"({"addon_key":5})", R"({"views":[]})", R"({"views":{"v":"x"}})",
                          R"({"views":{"v":{"name":true}}})", R"([1,2])", R"({"name":"a"} trailing)", "{"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_manifest(bad));
  }
  // A top-level null is an empty manifest.
  auto m = parse_manifest("null");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->addon_key.empty());
}

class AddonFolder : public ::testing::Test {
 protected:
  TempDir dir;
  // write_file truncates, so a second call within a test replaces the earlier manifest.
  void manifest(const std::string& json) { test::write_file(dir / "index.json", json); }
};

TEST_F(AddonFolder, ValidateReportsFileProblems) {
  // The folder is still empty at this point, which gives the missing-file case without any setup.
  auto st = validate_addon(dir.path());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "required file missing: index.json");

  manifest("{not json");
  st = validate_addon(dir.path());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("invalid index.json format: ", 0), 0u) << st.error().message();

  // The file parses this time, so the validator's message comes through without the "invalid
  // index.json format" prefix.
  manifest(R"({"addon_key":"ok","views":{"main":{"name":")" + std::string(51, 'x') + R"("}}})");
  st = validate_addon(dir.path());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "views.main.name max length is 50 characters");
}

TEST_F(AddonFolder, AddonKeyIsLowerCasedNotTrimmed) {
  // The odd spelling of the member name shows that it is matched in any letter case. The value is
  // lower-cased, but its two blanks on either side must survive.
  manifest(R"({"Addon_Key":"  MyKey  "})");
  auto key = get_addon_key(dir.path());
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, "  mykey  ");

  manifest(R"({"name":"no key"})");
  key = get_addon_key(dir.path());
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "addon name is required in index.json");

  // A list in place of a string is a parse error, and its prefix differs from the one
  // validate_addon uses for the same kind of problem.
  manifest(R"({"addon_key":[]})");
  key = get_addon_key(dir.path());
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message().rfind("failed to parse index.json: ", 0), 0u);
}

}  // namespace
}  // namespace tandaru::addon
