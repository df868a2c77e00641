#include "base/windows_command.hpp"

#include <gtest/gtest.h>

namespace tandaru::windows {
namespace {

// The splitting a Windows child does at start-up (CommandLineToArgvW and
// the C runtimes), written from its documented rules: the first word ends at
// white space or, when it begins with a quote, at the next quote; then 2n
// backslashes before a quote give n and the quote toggles quoting, 2n+1 give
// n and a literal quote, backslashes elsewhere are literal.
std::vector<std::string> split_like_windows(const std::string& line) {
  std::vector<std::string> argv;
  size_t i = 0;
  std::string first;
  if (i < line.size() && line[i] == '"') {
    size_t end = line.find('"', 1);
    first = line.substr(1, end - 1);
    i = end == std::string::npos ? line.size() : end + 1;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') first += line[i++];
  }
  argv.push_back(first);
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      char c = line[i];
      if (c == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        quoted = !quoted;
        ++i;
        continue;
      }
      if (!quoted && (c == ' ' || c == '\t')) break;
      arg += c;
      ++i;
    }
    argv.push_back(arg);
  }
  return argv;
}

TEST(QuoteArgument, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {R"(C:\Program Files\x)", R"("C:\Program Files\x")"},
      {R"(C:\dir\)", R"(C:\dir\)"},           // backslashes alone stay literal
      {R"(C:\my dir\)", R"("C:\my dir\\")"},  // doubled before the closing quote
      {"", R"("")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(\\")", R"("\\\\\"")"},
      {"tab\there", "\"tab\there\""},
      {"line\nfeed", "\"line\nfeed\""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"%PATH%&|<>^", "%PATH%&|<>^"},  // no shell reads it
  };
  for (const auto& c : cases) EXPECT_EQ(quote_argument(c.in), c.want) << c.in;
}

TEST(CommandLine, EveryArgumentSurvivesTheChildsSplitting) {
  const std::vector<std::string> args = {
      "",
      "a b",
      "\"",
      "\\",
      "\\\\",
      "x\\",
      "x\\\\",
      "\\\"",
      "a\\\\\"b",
      "\" \"",
      "end with \\",
      "\\\\server\\share\\",
      "--opt=va lue",
      "\t",
      "multi\nline",
      "\xe2\x9c\x85 ok",
      "x\"\"y",
      "\"\"",
      "a\\b\\\\c\\\\\\",
  };
  auto line = command_line(R"(C:\Program Files\Tool\child.exe)", args);
  ASSERT_TRUE(line) << line.error().message();
  std::vector<std::string> want = {R"(C:\Program Files\Tool\child.exe)"};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(split_like_windows(*line), want) << *line;
}

TEST(CommandLine, RefusesWhatCannotBePassed) {
  EXPECT_FALSE(command_line(R"(C:\a"b.exe)", {}));
  EXPECT_FALSE(command_line(R"(C:\a.exe)", {std::string("nul\0x", 5)}));
  auto empty = command_line(R"(C:\a.exe)", {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, R"("C:\a.exe")");
}

TEST(ProgramCandidates, TriesEachFolderWithEachExtension) {
  EXPECT_EQ(program_candidates("git", R"(C:\Git\cmd;"C:\Quoted Dir";;C:\Tools\)", ".EXE;.CMD"),
            (std::vector<std::string>{R"(C:\Git\cmd\git.EXE)", R"(C:\Git\cmd\git.CMD)", R"(C:\Quoted Dir\git.EXE)",
                                      R"(C:\Quoted Dir\git.CMD)", R"(C:\Tools\git.EXE)", R"(C:\Tools\git.CMD)"}));
  // A name with an extension is tried as given first; no PATHEXT means the default list.
  EXPECT_EQ(program_candidates("rundll32.exe", R"(C:\W)", ""),
            (std::vector<std::string>{R"(C:\W\rundll32.exe)", R"(C:\W\rundll32.exe.COM)", R"(C:\W\rundll32.exe.EXE)",
                                      R"(C:\W\rundll32.exe.BAT)", R"(C:\W\rundll32.exe.CMD)"}));
  EXPECT_TRUE(program_candidates("git", "", ".EXE").empty());
}

TEST(ProgramNames, TellPathsAndBatchFiles) {
  EXPECT_TRUE(names_a_path(R"(C:\x\git.exe)"));
  EXPECT_TRUE(names_a_path("./git"));
  EXPECT_TRUE(names_a_path("C:git.exe"));
  EXPECT_FALSE(names_a_path("git"));
  EXPECT_FALSE(names_a_path("git.exe"));
  EXPECT_TRUE(is_batch_file(R"(C:\x\npm.CMD)"));
  EXPECT_TRUE(is_batch_file("run.bat"));
  EXPECT_TRUE(is_batch_file("run.bat. . "));
  EXPECT_FALSE(is_batch_file("run.exe"));
  EXPECT_FALSE(is_batch_file("batch"));
}

}  // namespace
}  // namespace tandaru::windows
