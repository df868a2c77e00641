#pragma once
// The command tree as data plus a small parser: nested sub-commands with
// aliases, local and inherited options, argument-count rules, generated help
// and "unknown command" suggestions.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/app_context.hpp"
#include "base/error.hpp"

namespace tandaru::cli {

enum class FlagType { kString, kBool };
enum class FlagScope { kLocal, kInherited };

struct Flag {
  std::string name;    // without dashes
  char shorthand = 0;  // 0: none
  FlagType type = FlagType::kString;
  std::string help;
  std::string default_value;  // shown in help when not empty (string flags)
  FlagScope scope = FlagScope::kLocal;
  // Parse state.
  std::string value;
  bool changed = false;
};

struct ArgsRule {
  enum class Kind { kNone, kExactly, kAtMost } kind = Kind::kNone;
  int n = 0;
  static ArgsRule none() { return {}; }
  static ArgsRule exactly(int n) { return {Kind::kExactly, n}; }
  static ArgsRule at_most(int n) { return {Kind::kAtMost, n}; }
  // nullopt when the count passes, else the error text.
  std::optional<std::string> check(size_t count) const;
};

class Command;

// What a handler gets: the context, the command reached, its arguments.
struct Invocation {
  AppContext& ctx;
  Command& command;
  std::vector<std::string> args;

  // Value of an option of the command or an inherited one ("" when unknown).
  std::string flag(const std::string& name) const;
  bool flag_bool(const std::string& name) const;
  // Whether the option was given on the command line.
  bool changed(const std::string& name) const;
};

// A handler prints its outcome and returns the process exit status.
using Handler = std::function<int(Invocation&)>;
// Completion candidates for a command's positional arguments.
using ArgCompleter = std::function<std::vector<std::string>(AppContext&)>;

class Command {
 public:
  Command(std::string use_line_text, std::string short_text, std::string long_text = "")
      : use(std::move(use_line_text)), short_help(std::move(short_text)), long_help(std::move(long_text)) {}

  std::string use;
  std::string short_help;
  std::string long_help;
  // When set, gives the long help when help is shown, in place of
  // `long_help`: for a text built from settings, which are read only when
  // a command needs them.
  std::function<std::string()> long_help_source;
  std::vector<std::string> aliases;
  ArgsRule args;
  Handler handler;           // empty: a group, which prints its help
  bool raw_args = false;     // words after the command go to the handler unparsed
  bool hidden = false;       // left out of help listings and completion
  bool skip_config = false;  // runs without reading the config file first
  ArgCompleter complete_args;

  std::string name() const;
  Command* parent() const { return m_parent; }
  const std::vector<std::unique_ptr<Command>>& children() const { return m_children; }

  Command& add(std::unique_ptr<Command> child);
  Flag& add_string_flag(const std::string& name, const std::string& help, const std::string& def = "",
                        FlagScope scope = FlagScope::kLocal, char shorthand = 0);
  Flag& add_bool_flag(const std::string& name, const std::string& help, FlagScope scope = FlagScope::kLocal,
                      char shorthand = 0);

  std::vector<Flag>& flags() { return m_flags; }
  const std::vector<Flag>& flags() const { return m_flags; }
  // A flag of this command or one inherited from an ancestor.
  Flag* find_flag(const std::string& name);
  const Flag* find_flag(const std::string& name) const;
  Flag* find_shorthand(char c);
  Command* find_child(const std::string& word) const;

  // "tandaru profile add"
  std::string path() const;
  // Path plus the Use line's synopsis, plus " [flags]" when it has options.
  std::string use_line() const;
  std::string help_text() const;
  std::string usage_text() const;

 private:
  std::vector<const Flag*> inherited_flags() const;
  Command* m_parent = nullptr;
  std::vector<std::unique_ptr<Command>> m_children;
  std::vector<Flag> m_flags;
};

// Parses argv (without the program name) against the tree and runs the
// command reached. `before_run` runs after option parsing and before the
// argument-count check, for every command that reaches a handler. Command-line
// errors are reported as "Error: ..." plus usage on ctx.err and returned.
struct ExecuteResult {
  int exit_code = 0;
  std::optional<Error> error;  // set for command-line errors
};
ExecuteResult execute(Command& root, AppContext& ctx, const std::vector<std::string>& argv,
                      const std::function<int(Invocation&)>& before_run);

// Edit distance, for suggestions.
size_t levenshtein(const std::string& a, const std::string& b);

}  // namespace tandaru::cli
