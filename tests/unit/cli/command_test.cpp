/*
 * Checks how command-line words become a handler call, its arguments, a help text or an error. The
 * tree tests go through one helper that builds the command tree, executes the words and hands back
 * what ran, what was printed and whether the configuration hook fired. That last flag pins the
 * order of steps: option errors and help end the run before the hook, argument counts are checked
 * after it. The final two tests leave the fixture and call the argument rules and a small
 * hand-built command directly.
 */
#include "cli/command.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "cli/commands.hpp"

namespace tandaru::cli {
namespace {

// Runs the real command tree with every handler replaced by a recorder, so the
// parser's decisions can be checked without running any subsystem.
class TreeTest : public ::testing::Test {
 protected:
  // Holds copies, because the tree and both output streams are gone once run() returns. The
  // defaults describe a run in which nothing happened: an empty `ran` means that no recorder was
  // called.
  struct Outcome {
    int exit_code = 0;
    std::string ran;  // path of the command whose handler ran
    std::vector<std::string> args;
    std::string out, err;
    bool config_read = false;
  };

  // Makes a new tree for each call, so option values set by one command line cannot show up in the
  // next.
  Outcome run(const std::vector<std::string>& argv) {
    auto root = make_root_command(BuildInfo{"dev-test", std::string(40, 'a'), "2026-09-09_11:53:10"});
    Outcome o;
    // A named std::function, since the lambda has to call itself for the child commands and an
    // `auto` variable cannot be used in its own initializer.
    std::function<void(Command&)> replace = [&](Command& c) {
      // A command without a handler must stay without one: giving groups a recorder would make
      // them run instead of printing their help.
      if (c.handler) {
        // Capturing the local outcome by reference is fine here, because the handlers run only
        // inside execute() below, while it is still alive.
        c.handler = [&o](Invocation& inv) {
          o.ran = inv.command.path();
          o.args = inv.args;
          return 0;
        };
      }
      for (const auto& child : c.children()) replace(*child);
    };
    replace(*root);
    std::ostringstream out, err;
    AppContext ctx;
    ctx.out = &out;
    ctx.err = &err;
    // The last argument is the hook that runs before the handler. Returning 0 lets the run go on
    // to the argument check and the handler.
    auto result = execute(*root, ctx, argv, [&o](Invocation&) {
      o.config_read = true;
      return 0;
    });
    // An error counts as exit code 1 whatever exit_code holds, so tests need to look at one number
    // only.
    o.exit_code = result.error ? 1 : result.exit_code;
    o.out = out.str();
    o.err = err.str();
    return o;
  }
};

TEST_F(TreeTest, WordsReachTheNamedCommandThroughNamesAndAliases) {
  struct Case {
    std::vector<std::string> argv;
    std::string ran;
    std::vector<std::string> args;
  };
  // The expected path has the command's main name even when an alias was typed: `rm` and `delete`
  // both give `tandaru profile remove`. Options and their values are taken out of the arguments,
  // so `edit p --url u` leaves just `p`, while words the command does not know, such as `extra`,
  // are passed on.
  const Case cases[] = {
      {{"profile", "list"}, "tandaru profile list", {}},
      {{"profile", "ls"}, "tandaru profile list", {}},
      {{"profile", "list", "extra"}, "tandaru profile list", {"extra"}},
      {{"profile", "rm", "x"}, "tandaru profile remove", {"x"}},
      {{"profile", "delete", "x"}, "tandaru profile remove", {"x"}},
      {{"profile", "switch", "x"}, "tandaru profile use", {"x"}},
      {{"profile", "edit", "p", "--url", "u"}, "tandaru profile edit", {"p"}},
      {{"--config", "c.yaml", "profile", "show"}, "tandaru profile show", {}},
      {{"login", "prod"}, "tandaru login", {"prod"}},
      {{"auth", "status"}, "tandaru auth status", {}},
      {{"migrate", "up", "more", "words"}, "tandaru migrate up", {"more", "words"}},
      {{"update", "-f"}, "tandaru update", {}},
      // The addon command gets every later word unparsed, help options included.
      {{"addon", "--help"}, "tandaru addon", {"--help"}},
      {{"addon", "prod", "publish", "-x", "--config"}, "tandaru addon", {"prod", "publish", "-x", "--config"}},
  };
  for (const auto& c : cases) {
    auto o = run(c.argv);
    EXPECT_EQ(o.exit_code, 0) << ::testing::PrintToString(c.argv) << o.err;
    EXPECT_EQ(o.ran, c.ran) << ::testing::PrintToString(c.argv);
    EXPECT_EQ(o.args, c.args) << ::testing::PrintToString(c.argv);
  }
}

// A wrong count is noticed late: the words have been parsed and the hook has run, but the handler
// has not.
TEST_F(TreeTest, ArgumentCountRulesFailBeforeTheHandler) {
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  };
  const Case cases[] = {
      {{"auth", "status", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"profile", "add", "a", "b", "c"}, "accepts 5 arg(s), received 3"},
      {{"auth", "token"}, "accepts 1 arg(s), received 0"},
      {{"deployment", "build"}, "accepts 1 arg(s), received 0"},
      {{"login"}, "accepts 1 arg(s), received 0"},
  };
  for (const auto& c : cases) {
    auto o = run(c.argv);
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(o.ran, "") << "handler must not run";
    EXPECT_TRUE(o.config_read) << "the config is read before the count is checked";
    // rfind() with position 0 can match only at the very start, so this is a starts-with test. It
    // also requires the usage text to follow the error line directly.
    EXPECT_EQ(o.err.rfind("Error: " + c.message + "\nUsage:\n", 0), 0u) << o.err;
  }
}

// These errors come from parsing itself, so unlike a wrong argument count they stop the run before
// the configuration is read.
TEST_F(TreeTest, OptionErrors) {
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  };
  // An option that takes a value fails when it is the last word, before or after the command name.
  // A boolean option may be given a value with `=`, but `maybe` is not one it can read.
  const Case cases[] = {
      // -v belongs to the root alone.
      {{"profile", "list", "-v"}, "unknown shorthand flag: 'v' in -v"},
      {{"profile", "list", "--version"}, "unknown flag: --version"},
      {{"profile", "edit", "p", "--url"}, "flag needs an argument: --url"},
      {{"--config"}, "flag needs an argument: --config"},
      {{"update", "--force=maybe"}, "invalid argument \"maybe\" for \"--force\" flag: not a boolean"},
  };
  for (const auto& c : cases) {
    auto o = run(c.argv);
    EXPECT_EQ(o.exit_code, 1) << c.message;
    EXPECT_EQ(o.ran, "");
    EXPECT_FALSE(o.config_read);
    EXPECT_EQ(o.err.rfind("Error: " + c.message + "\n", 0), 0u) << o.err;
  }
}

// A group differs from the root here: `profile nosuch` prints the help of `profile` and succeeds,
// where an unknown word at the root is an error.
TEST_F(TreeTest, GroupsPrintTheirHelpForAnyWords) {
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"profile"}, {"profile", "nosuch"}, {"auth", "a", "b"}, {"migrate"}, {"deployment", "x"}}) {
    auto o = run(argv);
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.ran, "");
    EXPECT_FALSE(o.config_read) << "help reads no configuration";
    EXPECT_NE(o.out.find("Available Commands:"), std::string::npos) << o.out;
    // The first word of each row is the group itself, so it gives the name expected in the usage
    // line.
    EXPECT_NE(o.out.find("Usage:\n  tandaru " + argv[0] + " [command]\n"), std::string::npos) << o.out;
  }
}

TEST_F(TreeTest, HelpOptionPrintsHelpWithoutRunningAnything) {
  auto o = run({"profile", "edit", "--help"});
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.ran, "");
  EXPECT_FALSE(o.config_read);
  // Compared as a whole, which fixes the order of the sections, the sorting of the options and the
  // column where their descriptions start. The `<name>` argument is not given, and help is printed
  // all the same.
  EXPECT_EQ(o.out,
            "Edit connection details of an existing profile. Only specified flags will be updated.\n"
            "\n"
            "Example:\n"
            "  tandaru profile edit production --url https://api-new.tandaru.id\n"
            "  tandaru profile edit staging --sso-url https://sso-new.tandaru.id --realm myrealm\n"
            "\n"
            "Usage:\n"
            "  tandaru profile edit <name> [flags]\n"
            "\n"
            "Flags:\n"
            "      --client-id string   New client ID\n"
            "  -h, --help               help for edit\n"
            "      --realm string       New Keycloak realm\n"
            "      --sso-url string     New SSO URL for the profile\n"
            "      --url string         New base URL for the profile\n"
            "\n"
            "Global Flags:\n"
            "      --config string   config file (default is $HOME/.tandaru/config.yaml)\n");
  auto short_form = run({"profile", "edit", "-h"});
  EXPECT_EQ(short_form.out, o.out);
}

TEST_F(TreeTest, HelpListsAliasesAndSortedSubCommands) {
  auto o = run({"profile", "list", "--help"});
  EXPECT_NE(o.out.find("Aliases:\n  list, ls\n"), std::string::npos) << o.out;
  auto group = run({"profile", "--help"});
  // The line break and two blanks before the name, and the blank after it, tie the match to the
  // start of a listing line, so the same word inside a description is not found.
  auto pos = [&](const std::string& s) { return group.out.find("\n  " + s + " "); };
  EXPECT_LT(pos("add"), pos("edit"));
  EXPECT_LT(pos("edit"), pos("list"));
  EXPECT_LT(pos("list"), pos("remove"));
  EXPECT_LT(pos("remove"), pos("show"));
  EXPECT_LT(pos("show"), pos("use"));
}

// `profil` is one letter short of a real command, so a suggestion stands between the error and the
// rest. `nosuch` resembles nothing, and there the usage text follows at once.
TEST_F(TreeTest, UnknownCommandAtTheRootSuggestsSimilarNames) {
  auto o = run({"profil"});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.err.rfind("Error: unknown command \"profil\" for \"tandaru\"\n\nDid you mean this?\n\tprofile\n", 0), 0u)
      << o.err;
  auto far = run({"nosuch"});
  EXPECT_EQ(far.exit_code, 1);
  EXPECT_EQ(far.err.rfind("Error: unknown command \"nosuch\" for \"tandaru\"\nUsage:", 0), 0u) << far.err;
  EXPECT_FALSE(far.config_read);
}

// The root's recorder reports the bare program name. A leftover word makes the root fail even
// after an option that it accepts.
TEST_F(TreeTest, RootRunsItsOwnHandlerOnlyWithoutWords) {
  EXPECT_EQ(run({}).ran, "tandaru");
  EXPECT_EQ(run({"-v"}).ran, "tandaru");
  EXPECT_EQ(run({"--version", "extra"}).exit_code, 1);
}

// check() returns the message for a refused count and nullopt for an accepted one. none() accepts
// 99, so it stands for no rule, not for no arguments.
TEST(ArgsRule, Messages) {
  EXPECT_EQ(ArgsRule::exactly(5).check(3), "accepts 5 arg(s), received 3");
  EXPECT_EQ(ArgsRule::at_most(1).check(2), "accepts at most 1 arg(s), received 2");
  EXPECT_EQ(ArgsRule::at_most(1).check(1), std::nullopt);
  EXPECT_EQ(ArgsRule::none().check(99), std::nullopt);
}

// The default and the typed value are both `.`, so the value alone cannot tell whether the user
// gave the option. Only changed() can.
TEST(Flags, ChangedStateIsSeparateFromTheValue) {
  Command root("tool", "t");
  auto& sub = root.add(std::make_unique<Command>("run", "r"));
  sub.add_string_flag("dir", "folder", ".");
  bool changed = false;
  std::string value;
  sub.handler = [&](Invocation& inv) {
    changed = inv.changed("dir");
    value = inv.flag("dir");
    return 0;
  };
  AppContext ctx;
  std::ostringstream sink;
  ctx.out = ctx.err = &sink;
  // Run without the option first, so this check does not depend on an earlier run's state being
  // cleared. A null hook is allowed and is simply not called.
  execute(root, ctx, {"run"}, nullptr);
  EXPECT_FALSE(changed);
  EXPECT_EQ(value, ".");
  execute(root, ctx, {"run", "--dir=."}, nullptr);
  EXPECT_TRUE(changed);
  EXPECT_EQ(value, ".");
}

}  // namespace
}  // namespace tandaru::cli
