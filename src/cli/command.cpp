/*
 * Implements the command tree: declaring commands and flags, rendering help, and running a command
 * line. execute walks the words down the tree to a command, parse_flags then sorts the remaining
 * words into flag values and positional arguments, and the command's handler gets both through an
 * Invocation. Flag values are stored in the Flag objects of the tree itself, an inherited one in
 * the ancestor that declared it, and execute does not reset them between runs. Usage errors give
 * exit status 1 together with an Error; a handler's result is passed on as it is.
 */
#include "cli/command.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tandaru::cli {

// Returns the message for a wrong count, or nothing when the count is fine. kNone means that no
// rule applies, so it accepts any number of arguments. With at_most(1), 0 and 1 pass and 2 gives
// "accepts at most 1 arg(s), received 2".
std::optional<std::string> ArgsRule::check(size_t count) const {
  switch (kind) {
    case Kind::kNone:
      return std::nullopt;
    case Kind::kExactly:
      if (count == static_cast<size_t>(n)) return std::nullopt;
      return fmt::format("accepts {} arg(s), received {}", n, count);
    case Kind::kAtMost:
      if (count <= static_cast<size_t>(n)) return std::nullopt;
      return fmt::format("accepts at most {} arg(s), received {}", n, count);
  }
  return std::nullopt;
}

// An undeclared name reads as an empty string, the same as a string flag left empty, so a
// misspelled name goes unnoticed.
std::string Invocation::flag(const std::string& name) const {
  const Flag* f = command.find_flag(name);
  return f == nullptr ? std::string() : f->value;
}

// Comparing with one spelling is enough, because parse_flags stores bool values only as "true" or
// "false", even for input such as 1 or T.
bool Invocation::flag_bool(const std::string& name) const { return flag(name) == "true"; }

// Tells whether the user gave the flag, not whether its value differs: passing the default value
// explicitly counts as changed.
bool Invocation::changed(const std::string& name) const {
  const Flag* f = command.find_flag(name);
  return f != nullptr && f->changed;
}

// The first word of `use`, so "login [profile]" is found and listed as "login".
std::string Command::name() const {
  auto sp = use.find(' ');
  return sp == std::string::npos ? use : use.substr(0, sp);
}

// Takes ownership of the child. The child keeps a plain pointer to this command, so the parent
// must stay at its address for as long as the child is used.
Command& Command::add(std::unique_ptr<Command> child) {
  child->m_parent = this;
  m_children.push_back(std::move(child));
  return *m_children.back();
}

Flag& Command::add_string_flag(const std::string& flag_name, const std::string& help, const std::string& def,
                               FlagScope scope, char shorthand) {
  Flag f;
  f.name = flag_name;
  f.shorthand = shorthand;
  f.type = FlagType::kString;
  f.help = help;
  f.default_value = def;
  // The value starts as the default, so readers need not know whether the flag was given;
  // `changed` tells them apart.
  f.value = def;
  f.scope = scope;
  m_flags.push_back(std::move(f));
  return m_flags.back();
}

Flag& Command::add_bool_flag(const std::string& flag_name, const std::string& help, FlagScope scope, char shorthand) {
  Flag f;
  f.name = flag_name;
  f.shorthand = shorthand;
  f.type = FlagType::kBool;
  f.help = help;
  // default_value is left empty, as help shows defaults for string flags only.
  f.value = "false";
  f.scope = scope;
  m_flags.push_back(std::move(f));
  return m_flags.back();
}

Flag* Command::find_flag(const std::string& flag_name) {
  // Reuses the const lookup. Casting const away is sound because this overload runs only on a
  // non-const command.
  return const_cast<Flag*>(static_cast<const Command*>(this)->find_flag(flag_name));
}

// Looks at the command's own flags first, then at the ancestors from the nearest up, where only
// flags of scope kInherited count. A command can thus redefine an inherited name for itself.
const Flag* Command::find_flag(const std::string& flag_name) const {
  for (const auto& f : m_flags) {
    if (f.name == flag_name) return &f;
  }
  for (const Command* c = m_parent; c != nullptr; c = c->m_parent) {
    for (const auto& f : c->m_flags) {
      if (f.scope == FlagScope::kInherited && f.name == flag_name) return &f;
    }
  }
  return nullptr;
}

// Same order of search as find_flag, by the one-letter form.
Flag* Command::find_shorthand(char ch) {
  for (auto& f : m_flags) {
    if (f.shorthand == ch) return &f;
  }
  for (Command* c = m_parent; c != nullptr; c = c->m_parent) {
    for (auto& f : c->m_flags) {
      if (f.scope == FlagScope::kInherited && f.shorthand == ch) return &f;
    }
  }
  return nullptr;
}

// Names are tried on all children before any alias, so an alias of an earlier child cannot hide a
// later child's real name. The match is exact, including case.
Command* Command::find_child(const std::string& word) const {
  for (const auto& c : m_children) {
    if (c->name() == word) return c.get();
  }
  for (const auto& c : m_children) {
    if (std::find(c->aliases.begin(), c->aliases.end(), word) != c->aliases.end()) return c.get();
  }
  return nullptr;
}

// Joins the names from the root down, for example "tandaru auth login" below a root named tandaru.
std::string Command::path() const {
  if (m_parent == nullptr) return name();
  return m_parent->path() + " " + name();
}

// Collects from the nearest ancestor up to the root. The pointers refer to the ancestors' own Flag
// objects, so they are for immediate use and not for keeping.
std::vector<const Flag*> Command::inherited_flags() const {
  std::vector<const Flag*> out;
  for (const Command* c = m_parent; c != nullptr; c = c->m_parent) {
    for (const auto& f : c->m_flags) {
      if (f.scope == FlagScope::kInherited) out.push_back(&f);
    }
  }
  return out;
}

std::string Command::use_line() const {
  std::string line = m_parent == nullptr ? use : m_parent->path() + " " + use;
  bool has_flags = !m_flags.empty() || !inherited_flags().empty();
  // A `use` text that already places [flags] itself is left alone.
  if (has_flags && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

namespace {

struct FlagRow {
  std::string left;
  std::string help;
};

// Pads the left column to its widest entry and puts three spaces before the help. With "
// --dir string", 18 characters, as the widest, the help of every row begins after 21 characters,
// and continuation lines are indented by the same 21.
std::string render_flags(const std::vector<FlagRow>& rows) {
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.left.size());
  std::string out;
  for (const auto& r : rows) {
    std::string help = r.help;
    // Continuation lines of a multi-line help text line up under the first.
    std::string indent(width + 3, ' ');
    std::string aligned;
    for (char ch : help) {
      aligned += ch;
      if (ch == '\n') aligned += indent;
    }
    out += fmt::format("{:<{}}   {}\n", r.left, width, aligned);
  }
  return out;
}

FlagRow flag_row(const Flag& f) {
  FlagRow row;
  // Without a shorthand, six spaces take the place of "  -x, ", so the long names line up.
  row.left = f.shorthand != 0 ? fmt::format("  -{}, --{}", f.shorthand, f.name) : fmt::format("      --{}", f.name);
  if (f.type == FlagType::kString) row.left += " string";
  row.help = f.help;
  if (f.type == FlagType::kString && !f.default_value.empty()) {
    row.help += fmt::format(" (default \"{}\")", f.default_value);
  }
  return row;
}

// A raw_args command counts as runnable even without a handler, so its usage line is shown.
bool runnable(const Command& c) { return static_cast<bool>(c.handler) || c.raw_args; }

}  // namespace

std::string Command::usage_text() const {
  std::string out = "Usage:\n";
  if (runnable(*this)) out += "  " + use_line() + "\n";
  std::vector<const Command*> visible;
  for (const auto& c : m_children) {
    // Hidden commands are only left out of the listing; find_child still finds them.
    if (!c->hidden) visible.push_back(c.get());
  }
  std::sort(visible.begin(), visible.end(), [](const Command* a, const Command* b) { return a->name() < b->name(); });
  if (!visible.empty()) out += "  " + path() + " [command]\n";
  if (!aliases.empty()) {
    out += "\nAliases:\n  " + name();
    for (const auto& a : aliases) out += ", " + a;
    out += "\n";
  }
  if (!visible.empty()) {
    // The name column is at least 11 wide and grows with the longest name: access-token, with 12
    // characters, widens it to 12.
    size_t width = 11;
    for (const auto* c : visible) width = std::max(width, c->name().size());
    out += "\nAvailable Commands:\n";
    for (const auto* c : visible) out += fmt::format("  {:<{}} {}\n", c->name(), width, c->short_help);
  }
  std::vector<FlagRow> local;
  for (const auto& f : m_flags) local.push_back(flag_row(f));
  // Help is not a declared Flag but is recognized by parse_flags, so its row is made by hand.
  local.push_back({"  -h, --help", "help for " + name()});
  // The help option sorts with the others by name, as a reader expects.
  std::vector<std::pair<std::string, FlagRow>> sorted;
  for (const auto& f : m_flags) sorted.emplace_back(f.name, flag_row(f));
  // local.back() is the help row just added, which has to be read before local is cleared below.
  sorted.emplace_back("help", local.back());
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  local.clear();
  for (auto& s : sorted) local.push_back(std::move(s.second));
  out += "\nFlags:\n" + render_flags(local);
  auto inherited = inherited_flags();
  if (!inherited.empty()) {
    std::vector<FlagRow> rows;
    rows.reserve(inherited.size());
    std::sort(inherited.begin(), inherited.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
    for (const auto* f : inherited) rows.push_back(flag_row(*f));
    out += "\nGlobal Flags:\n" + render_flags(rows);
  }
  if (!visible.empty()) out += "\nUse \"" + path() + " [command] --help\" for more information about a command.\n";
  return out;
}

// A long_help_source, if set, wins over long_help, and an empty result falls back to short_help.
// Trailing blanks are cut so that exactly one blank line separates the text from the usage.
std::string Command::help_text() const {
  std::string head = long_help_source ? long_help_source() : long_help;
  if (head.empty()) head = short_help;
  while (!head.empty() && (head.back() == ' ' || head.back() == '\n' || head.back() == '\t')) head.pop_back();
  std::string out;
  if (!head.empty()) out = head + "\n\n";
  return out + usage_text();
}

// Counts the single-character insertions, deletions and replacements that turn a into b, ignoring
// case: "logn" and "login" are 1 apart, "Login" and "login" 0. Only two rows of the table are
// kept; with an empty a the result is the length of b.
size_t levenshtein(const std::string& a, const std::string& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost =
          std::tolower(static_cast<unsigned char>(a[i - 1])) == std::tolower(static_cast<unsigned char>(b[j - 1])) ? 0
                                                                                                                   : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    // The row just filled becomes prev, which is why the result is read from prev after the loop.
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

namespace {

std::vector<std::string> suggestions(const Command& cmd, const std::string& word) {
  std::vector<std::string> out;
  for (const auto& c : cmd.children()) {
    if (c->hidden) continue;
    // Either two edits or fewer, or a typed beginning: "build" is 8 edits from build-tandaru but
    // still matches as its prefix. The size test matters because every name starts with the empty
    // string.
    bool close = levenshtein(word, c->name()) <= 2 || (word.size() > 0 && c->name().starts_with(word));
    // A close alias suggests the command's main name, and the command is still added just once.
    for (const auto& a : c->aliases) close = close || levenshtein(word, a) <= 2;
    if (close) out.push_back(c->name());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A type of its own, so the variant returned by parse_flags can tell a failure from the list of
// positional words.
class ParseError {
 public:
  explicit ParseError(std::string m) : message(std::move(m)) {}
  std::string message;
};

// Applies options found in `words` to `cmd`; returns the positional words.
// Sets `help` when -h/--help was seen.
std::variant<std::vector<std::string>, ParseError> parse_flags(Command& cmd, const std::vector<std::string>& words,
                                                               bool& help) {
  std::vector<std::string> positional;
  // Stores one value and marks the flag as changed. Only bool flags can be refused, so the calls
  // for string flags and for a literal "true" ignore the result. A repeated flag keeps its last
  // value.
  auto set_value = [](Flag& f, const std::string& v) -> std::optional<std::string> {
    if (f.type == FlagType::kBool) {
      static const char* truthy[] = {"1", "t", "T", "true", "TRUE", "True"};
      static const char* falsy[] = {"0", "f", "F", "false", "FALSE", "False"};
      bool ok = false;
      for (const char* t : truthy) {
        if (v == t) {
          f.value = "true";
          ok = true;
        }
      }
      for (const char* t : falsy) {
        if (v == t) {
          f.value = "false";
          ok = true;
        }
      }
      if (!ok) return fmt::format("invalid argument \"{}\" for \"--{}\" flag: not a boolean", v, f.name);
    } else {
      f.value = v;
    }
    f.changed = true;
    return std::nullopt;
  };
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Everything after "--" is positional, even words that start with a dash; the "--" itself is
    // dropped.
    if (w == "--") {
      positional.insert(positional.end(), words.begin() + static_cast<long>(i) + 1, words.end());
      break;
    }
    if (w.size() > 2 && w.starts_with("--")) {
      std::string body = w.substr(2);
      auto eq = body.find('=');
      std::string fname = eq == std::string::npos ? body : body.substr(0, eq);
      // Checked before the lookup, so a declared flag named help would never receive a value.
      if (fname == "help") {
        help = true;
        continue;
      }
      Flag* f = cmd.find_flag(fname);
      if (f == nullptr) return ParseError("unknown flag: --" + fname);
      // "--name=" is valid for a string flag and sets it to empty; only the first '=' separates,
      // so "--name=a=b" gives "a=b".
      if (eq != std::string::npos) {
        if (auto e = set_value(*f, body.substr(eq + 1))) return ParseError(*e);
      } else if (f->type == FlagType::kBool) {
        // A bool flag never takes the next word: in "--flag false" the word false becomes
        // positional, and only "--flag=false" turns the flag off.
        set_value(*f, "true");
      } else if (i + 1 < words.size()) {
        // The next word is taken whatever it looks like, even with a leading dash, and ++i keeps
        // it from being read again.
        set_value(*f, words[++i]);
      } else {
        return ParseError("flag needs an argument: --" + fname);
      }
      continue;
    }
    if (w.size() > 1 && w[0] == '-' && w != "-") {
      // One or more shorthand options: -f, -fv, -cvalue, -c value, -c=value.
      for (size_t k = 1; k < w.size(); ++k) {
        char ch = w[k];
        if (ch == 'h') {
          help = true;
          continue;
        }
        Flag* f = cmd.find_shorthand(ch);
        if (f == nullptr) return ParseError(fmt::format("unknown shorthand flag: '{}' in {}", ch, w));
        if (f->type == FlagType::kBool) {
          // After '=' the rest of the word is the value, so the walk through the letters ends
          // here.
          if (k + 1 < w.size() && w[k + 1] == '=') {
            if (auto e = set_value(*f, w.substr(k + 2))) return ParseError(*e);
            break;
          }
          set_value(*f, "true");
          continue;
        }
        // A string flag uses up the remainder of its word: in "-vcfoo", with v a bool flag and c a
        // string flag, v is set to true and c to "foo".
        std::string rest = w.substr(k + 1);
        if (!rest.empty() && rest[0] == '=') rest = rest.substr(1);
        if (!rest.empty()) {
          set_value(*f, rest);
        } else if (i + 1 < words.size()) {
          set_value(*f, words[++i]);
        } else {
          return ParseError(fmt::format("flag needs an argument: '{}' in -{}", ch, ch));
        }
        break;
      }
      continue;
    }
    // A lone "-" also ends up here, as the option branch needs at least two characters.
    positional.push_back(w);
  }
  return positional;
}

// Whether the option word `w` takes the next word as its value, for the walk
// that finds the command before options are parsed.
bool consumes_next(Command& cmd, const std::string& w) {
  // Has to agree with parse_flags on which options use a separate word: a word with '=' already
  // carries its value, and bool or unknown flags take none.
  if (w.find('=') != std::string::npos) return false;
  if (w.size() > 2 && w.starts_with("--")) {
    const Flag* f = cmd.find_flag(w.substr(2));
    return f != nullptr && f->type == FlagType::kString;
  }
  if (w.size() == 2 && w[0] == '-') {
    const Flag* f = cmd.find_shorthand(w[1]);
    return f != nullptr && f->type == FlagType::kString;
  }
  return false;
}

}  // namespace

ExecuteResult execute(Command& root, AppContext& ctx, const std::vector<std::string>& argv,
                      const std::function<int(Invocation&)>& before_run) {
  std::ostream& err = *ctx.err;
  std::ostream& out = *ctx.out;
  // Usage errors print the message and the usage of the command concerned, and return the message
  // in the result as well.
  auto report = [&](Command& cmd, const std::string& message) {
    err << "Error: " << message << "\n" << cmd.usage_text() << "\n";
    return ExecuteResult{1, Error(message)};
  };

  // Walk the words to the command they name, keeping the other words in order.
  Command* cmd = &root;
  // For "auth login staging" the walk moves to auth and then login, and rest ends up holding only
  // "staging".
  std::vector<std::string> rest;
  size_t i = 0;
  for (; i < argv.size(); ++i) {
    const std::string& w = argv[i];
    if (w == "--") {
      rest.insert(rest.end(), argv.begin() + static_cast<long>(i), argv.end());
      i = argv.size();
      break;
    }
    if (w.size() > 1 && w[0] == '-') {
      rest.push_back(w);
      // The value travels along with its option; otherwise it would be looked up as a sub-command.
      // Flags are searched from the command reached so far, so a sub-command's own flag is known
      // only after its name.
      if (consumes_next(*cmd, w) && i + 1 < argv.size()) rest.push_back(argv[++i]);
      continue;
    }
    Command* child = cmd->find_child(w);
    if (child == nullptr) {
      // The first word that names no child ends the walk, and it and all words after it belong to
      // the command found.
      rest.insert(rest.end(), argv.begin() + static_cast<long>(i), argv.end());
      i = argv.size();
      break;
    }
    cmd = child;
    // Stops right behind the name, so that i marks the first word to hand over untouched, options
    // included.
    if (cmd->raw_args) {
      ++i;
      break;
    }
  }

  std::vector<std::string> raw;
  // Options placed before the command name are not part of raw; they are in rest and still parsed
  // below.
  if (cmd->raw_args) raw.assign(argv.begin() + static_cast<long>(i), argv.end());

  // The root takes only sub-command names as arguments.
  if (cmd == &root) {
    for (size_t k = 0; k < rest.size(); ++k) {
      const std::string& w = rest[k];
      if (w.size() > 1 && w[0] == '-') {
        // Skips the option's value, which would otherwise be reported as an unknown command.
        if (consumes_next(root, w)) ++k;
        continue;
      }
      if (w == "--") break;
      std::string message = fmt::format("unknown command \"{}\" for \"{}\"", w, root.path());
      auto sugg = suggestions(root, w);
      if (!sugg.empty()) {
        message += "\n\nDid you mean this?\n";
        for (const auto& s : sugg) message += "\t" + s + "\n";
      }
      return report(root, message);
    }
  }

  bool help = false;
  auto parsed = parse_flags(*cmd, rest, help);
  // Parsing errors come before help: an unknown flag is reported even when --help is also present.
  if (auto* pe = std::get_if<ParseError>(&parsed)) return report(*cmd, pe->message);
  std::vector<std::string> args = std::get<std::vector<std::string>>(parsed);
  // The handler of a raw command gets the words behind its name and not the parsed positionals.
  if (cmd->raw_args) args = raw;

  // Help needs neither before_run nor a valid argument count. For a raw command it is not answered
  // here, and the handler runs instead.
  if (help && !cmd->raw_args) {
    out << cmd->help_text();
    return {0, std::nullopt};
  }
  // A command that only groups others, such as auth, shows its help and exits with 0.
  if (!cmd->handler) {
    out << cmd->help_text();
    return {0, std::nullopt};
  }

  Invocation inv{ctx, *cmd, args};
  if (before_run && !cmd->skip_config) {
    // A non-zero result stops the run and becomes the exit status; no usage text is printed for
    // it.
    if (int rc = before_run(inv); rc != 0) return {rc, std::nullopt};
  }
  // This check is what allows handlers declared with exactly(1) to read args[0] directly, so it
  // must stay ahead of the handler call.
  if (auto msg = cmd->args.check(args.size())) return report(*cmd, *msg);
  return {cmd->handler(inv), std::nullopt};
}

}  // namespace tandaru::cli
