/*
 * Checks how a setting gets its value from several layers and how YAML text becomes one of them. A
 * lookup takes a non-empty environment variable first, then the config map, then the defaults, and
 * gives an empty string when none of them has the key. The parsing cases pass text to
 * parse_settings or a temporary file to read_settings_file, which yield a flat map or an error.
 * The last cases tie the built-in defaults to config/defaults.yaml and lay an installed file over
 * them.
 */
#include "base/settings.hpp"

#include <gtest/gtest.h>

#include "base/builtin_defaults.hpp"
#include "support/temp_dir.hpp"

namespace tandaru {
namespace {

TEST(Settings, EnvironmentThenConfigThenDefaults) {
  Env env({{"TANDARU_DIST_URL", "http://env"}, {"TANDARU_REGISTRY", ""}});
  // The defaults map is passed before the config map, although config outranks it in a lookup.
  Settings s(env, {{"dist_url", "http://default"}, {"registry", "reg.default"}, {"console_url", "c.default"}},
             {{"registry", "reg.config"}, {"dist_url", "http://config"}});
  EXPECT_EQ(s.get("dist_url"), "http://env");
  // An empty variable does not override.
  EXPECT_EQ(s.get("registry"), "reg.config");
  EXPECT_EQ(s.get("console_url"), "c.default");
  EXPECT_EQ(s.get("installer_url"), "");
  // A key that get answers with an empty string is an error for require, and the message names the
  // key.
  EXPECT_FALSE(s.require("installer_url"));
  EXPECT_EQ(s.require("installer_url").error().message(), "setting 'installer_url' is not configured");
}

TEST(Settings, DefaultsAreLoadedOnceAndOnlyWhenALookupNeedsThem) {
  int loads = 0;
  // The defaults can also come from a callback. The counter is captured by reference, so a call
  // made through a copy of the settings is counted too.
  Settings s(Env(std::map<std::string, std::string>{{"TANDARU_REGISTRY", "reg.env"}}), [&loads] {
    ++loads;
    return Settings::Map{{"dist_url", "http://default"}, {"registry", "reg.default"}};
  });
  s.set_config({{"console_url", "c.config"}});
  EXPECT_EQ(s.get("registry"), "reg.env");
  EXPECT_EQ(s.get("console_url"), "c.config");
  // Both keys were found in the environment or the config, so the callback has not run yet.
  EXPECT_EQ(loads, 0);
  // The copy is taken before anything is loaded. The load it triggers must serve the original as
  // well; a cache held per object would bring the count to 2.
  Settings copy = s;
  EXPECT_EQ(copy.get("dist_url"), "http://default");
  EXPECT_EQ(s.get("dist_url"), "http://default");
  // A key missing from the loaded defaults must not start another load.
  EXPECT_EQ(s.get("installer_url"), "");
  EXPECT_EQ(loads, 1);
}

TEST(Settings, ReadsTopLevelScalarsOfYaml) {
  test::TempDir d;
  // Nested mappings and lists are left out of the result without failing the file, and the number
  // 8080 is kept as text.
  test::write_file(d / "c.yaml", "client_secret: s3cret\nnested:\n  a: b\nlist: [1, 2]\nport: 8080\n");
  auto m = read_settings_file(d / "c.yaml");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->at("client_secret"), "s3cret");
  EXPECT_EQ(m->at("port"), "8080");
  EXPECT_EQ(m->count("nested"), 0u);
  EXPECT_EQ(m->count("list"), 0u);

  test::write_file(d / "bad.yaml", "a: [unclosed\n");
  EXPECT_FALSE(read_settings_file(d / "bad.yaml"));
  EXPECT_FALSE(read_settings_file(d / "missing.yaml"));
}

TEST(Settings, NullValuesAreUnsetAndAliasesAreResolved) {
  // The keys a, b and c spell null in three ways and are dropped. Quoting makes d the word "null"
  // and e an empty string that is present.
  auto m = parse_settings("a:\nb: ~\nc: null\nd: \"null\"\ne: ''\nf: &url http://x\ng: *url\nh: |\n  two\n  lines\n",
                          "text");
  ASSERT_TRUE(m) << m.error().message();
  for (const char* unset : {"a", "b", "c"}) EXPECT_EQ(m->count(unset), 0u) << unset;
  EXPECT_EQ(m->at("d"), "null");
  EXPECT_EQ(m->at("e"), "");
  EXPECT_EQ(m->at("g"), "http://x");
  EXPECT_EQ(m->at("h"), "two\nlines\n");
  // A null value leaves the key to the layer below.
  Settings s(Env(), {{"client_secret", "builtin"}}, *parse_settings("client_secret:\n", "text"));
  EXPECT_EQ(s.get("client_secret"), "builtin");
  // An alias without its anchor is an error, while a document with no content is an empty map.
  EXPECT_FALSE(parse_settings("a: *nowhere\n", "text"));
  EXPECT_TRUE(parse_settings("---\n...\n", "text")->empty());
}

TEST(Settings, FilesThatAreNoValidMappingAreNotRead) {
  test::TempDir d;
  // The padding of the last case is a YAML comment, so only its size, 17 + 1048576 + 1 bytes, can
  // make it fail.
  const std::pair<const char*, std::string> broken[] = {
      {"unclosed list", "a: [unclosed\n"},
      {"unterminated double quote", "client_secret: \"abc\n"},
      {"unterminated single quote", "client_secret: 'abc\nother: x\n"},
      {"only a scalar", "just some words\n"},
      {"a list", "- a\n- b\n"},
      {"a key given twice", "client_secret: a\nclient_secret: b\n"},
      {"over a mebibyte", "client_secret: x\n" + std::string(size_t{1} << 20, '#') + "\n"},
  };
  for (const auto& [label, text] : broken) {
    test::write_file(d / "c.yaml", text);
    EXPECT_FALSE(read_settings_file(d / "c.yaml")) << label;
  }
  // This device never reaches an end of file, so a reader that waited for one before checking the
  // size would not return.
  EXPECT_FALSE(read_settings_file("/dev/zero"));
  // Empty and comment-only files are empty mappings.
  for (const char* text : {"", "# nothing here\n", "\n\n"}) {
    test::write_file(d / "c.yaml", text);
    auto m = read_settings_file(d / "c.yaml");
    ASSERT_TRUE(m) << text;
    EXPECT_TRUE(m->empty()) << text;
  }
}

TEST(Settings, ShippedDefaultsHaveEveryKey) {
  auto m = read_settings_file(std::string(TANDARU_SOURCE_DIR) + "/config/defaults.yaml");
  ASSERT_TRUE(m);
  // A missing key makes at throw, which fails the test just as an empty value does.
  for (const char* key : {"client_secret", "dist_url", "console_url", "installer_url", "registry", "deployment_repo"}) {
    EXPECT_FALSE(m->at(key).empty()) << key;
  }
}

TEST(Settings, BuiltInDefaultsAreTheShippedFile) {
  // The comparison is byte for byte, so editing the YAML file without renewing the built-in text
  // fails here.
  EXPECT_EQ(std::string(builtin_defaults_yaml()),
            test::read_file(std::string(TANDARU_SOURCE_DIR) + "/config/defaults.yaml"));
  // Read at every start without the strict parse, it must pass it.
  auto strict = parse_settings(std::string(builtin_defaults_yaml()), "built-in");
  ASSERT_TRUE(strict) << strict.error().message();
  EXPECT_FALSE(strict->empty());
}

TEST(Settings, InstalledDefaultsFileLiesOverTheBuiltInOnes) {
  test::TempDir d;
  auto builtin = parse_settings(std::string(builtin_defaults_yaml()), "built-in");
  ASSERT_TRUE(builtin);
  // One key replaces a built-in value, one is new, and registry is left out to show that the
  // layers merge key by key.
  test::write_file(d / "defaults.yaml", "dist_url: http://127.0.0.1:9\nextra: x\n");
  auto layered = load_default_settings(Env({{"TANDARU_DEFAULTS_FILE", d / "defaults.yaml"}}));
  EXPECT_EQ(layered.at("dist_url"), "http://127.0.0.1:9");
  EXPECT_EQ(layered.at("extra"), "x");
  EXPECT_EQ(layered.at("registry"), builtin->at("registry"));
  // A defaults file that is missing or broken leaves the built-in layer.
  test::write_file(d / "broken.yaml", "a: [unclosed\n");
  for (const char* name : {"missing.yaml", "broken.yaml"}) {
    // The whole map is compared, so a file that cannot be used must not leave even one key behind.
    EXPECT_EQ(load_default_settings(Env({{"TANDARU_DEFAULTS_FILE", d / name}})), *builtin) << name;
  }
}

}  // namespace
}  // namespace tandaru
