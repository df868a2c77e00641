// Shell completion: `tandaru completion <shell>` prints a script that asks the
// tool itself (`tandaru __complete <words...>`) for candidates, so the scripts
// never go stale when commands change.
#include <algorithm>

#include "cli/commands.hpp"

namespace tandaru::cli {

namespace {

// COMP_WORDS is passed from index 1 for COMP_CWORD words, so the last one is the word under the
// cursor, even when empty: for `tandaru profile a` that is `profile` and `a`. With IFS set to a
// newline, a candidate containing spaces stays whole. `-o default` falls back to file names when
// nothing matches.
constexpr const char* kBashScript = R"(# bash completion for tandaru
# Load it in the current shell:  source <(tandaru completion bash)
_tandaru_complete() {
  local cur="${COMP_WORDS[COMP_CWORD]}"
  local IFS=$'\n'
  local candidates
  candidates=$("${COMP_WORDS[0]}" __complete "${COMP_WORDS[@]:1:COMP_CWORD}" 2>/dev/null) || return 0
  COMPREPLY=($(compgen -W "${candidates}" -- "${cur}"))
}
complete -o default -F _tandaru_complete tandaru
)";

// `(@f)` splits the output at newlines, and `${candidates:#}` then drops the empty element that
// remains when nothing was printed. The closing test tells the two ways of loading apart:
// autoloaded from $fpath, the text is already running as `_tandaru` and must complete at once;
// sourced, it only registers the function.
constexpr const char* kZshScript = R"(#compdef tandaru
# zsh completion for tandaru
# Load it in the current shell:  source <(tandaru completion zsh)
# (compinit must have run first), or save it as _tandaru in a folder of $fpath.
_tandaru() {
  local -a candidates
  candidates=("${(@f)$(${words[1]} __complete "${(@)words[2,CURRENT]}" 2>/dev/null)}")
  candidates=(${candidates:#})
  compadd -- "${candidates[@]}"
}
if [ "$funcstack[1]" = "_tandaru" ]; then
  _tandaru "$@"
else
  compdef _tandaru tandaru
fi
)";

// `commandline -opc` gives the words before the cursor, program name included, hence the erase;
// `commandline -ct` adds the word being typed as the last one. `-f` turns file name completion
// off.
constexpr const char* kFishScript = R"(# fish completion for tandaru
# Load it in the current shell:  tandaru completion fish | source
function __tandaru_complete
    set -l words (commandline -opc)
    set -e words[1]
    tandaru __complete $words (commandline -ct) 2>/dev/null
end
complete -c tandaru -f -a '(__tandaru_complete)'
)";

// An empty argument can get lost on the way to a native program, so a literal pair of quotes
// stands in for the empty last word; complete_words turns it back.
constexpr const char* kPowerShellScript = R"(# PowerShell completion for tandaru
# Load it in the current shell:  tandaru completion powershell | Out-String | Invoke-Expression
Register-ArgumentCompleter -Native -CommandName 'tandaru', 'tandaru.exe' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $words = @($commandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object { $_.ToString() })
    if ($wordToComplete -eq '') { $words += '""' }
    & $commandAst.CommandElements[0].ToString() __complete @words 2>$null | ForEach-Object {
        [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)
    }
}
)";

// An unknown option (null) counts as taking no value, so the word after it is read as an ordinary
// word.
bool takes_value(const Flag* f) { return f != nullptr && f->type == FlagType::kString; }

// Candidates for the last word of `words` (possibly empty), the words before
// it having been typed already.
std::vector<std::string> complete_words(Command& root, AppContext& ctx, const std::vector<std::string>& words) {
  // The test for empty `words` keeps `end() - 1` from being formed on an empty vector.
  std::vector<std::string> typed(words.begin(), words.empty() ? words.end() : words.end() - 1);
  std::string current = words.empty() ? "" : words.back();
  if (current == "\"\"") current.clear();

  Command* cmd = &root;
  size_t positional = 0;
  bool expecting_value = false;
  // Replays the typed words to find the command reached, without setting any parse state. For
  // `deployment build --suffix` it ends at `build` with expecting_value set, so nothing is offered
  // for the next word.
  for (const auto& w : typed) {
    if (expecting_value) {
      expecting_value = false;
      continue;
    }
    // A lone `-` is not an option here and counts as a positional word. In `--name=value` the
    // value is already attached, so the following word must not be skipped.
    if (w.size() > 1 && w[0] == '-') {
      if (w.find('=') == std::string::npos) {
        const Flag* f =
            w.starts_with("--") ? cmd->find_flag(w.substr(2)) : (w.size() == 2 ? cmd->find_shorthand(w[1]) : nullptr);
        expecting_value = takes_value(f);
      }
      continue;
    }
    // Sub-commands are matched only until the first positional word; after it, a word that happens
    // to equal a child's name is an argument.
    if (positional == 0) {
      if (Command* child = cmd->find_child(w)) {
        cmd = child;
        // The words after such a command are its own business, so the tree has nothing to suggest
        // for them.
        if (cmd->raw_args) return {};
        continue;
      }
    }
    ++positional;
  }
  if (expecting_value) return {};  // an option's value: leave it to the shell

  std::vector<std::string> out;
  auto offer = [&](const std::string& candidate) {
    if (candidate.starts_with(current)) out.push_back(candidate);
  };
  if (!current.empty() && current[0] == '-') {
    // The command reached offers all its own options, its ancestors only those marked as
    // inherited.
    for (Command* c = cmd; c != nullptr; c = c->parent()) {
      for (const auto& f : c->flags()) {
        if (c == cmd || f.scope == FlagScope::kInherited) offer("--" + f.name);
      }
    }
    offer("--help");
  } else {
    if (positional == 0) {
      for (const auto& child : cmd->children()) {
        if (!child->hidden) offer(child->name());
      }
    }
    bool room = cmd->args.kind == ArgsRule::Kind::kNone || positional < static_cast<size_t>(cmd->args.n);
    // Only the first positional argument gets candidates; once one has been typed, the completer
    // is not called.
    if (cmd->complete_args && room && positional == 0) {
      for (const auto& c : cmd->complete_args(ctx)) offer(c);
    }
  }
  // An option name can turn up both on the command and on an ancestor. std::unique removes only
  // neighbouring duplicates, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

void add_completion_commands(Command& root) {
  auto group = std::make_unique<Command>("completion", "Generate the autocompletion script for the specified shell",
                                         "Generate the autocompletion script for tandaru for the specified shell.\n"
                                         "See each sub-command's help for details on how to use the generated script.");
  struct Shell {
    const char* name;
    const char* script;
    const char* how;
  };
  for (const Shell& shell :
       {Shell{"bash", kBashScript, "  source <(tandaru completion bash)"},
        Shell{"fish", kFishScript, "  tandaru completion fish | source"},
        Shell{"powershell", kPowerShellScript, "  tandaru completion powershell | Out-String | Invoke-Expression"},
        Shell{"zsh", kZshScript, "  source <(tandaru completion zsh)"}}) {
    auto cmd = std::make_unique<Command>(
        shell.name, std::string("Generate the autocompletion script for ") + shell.name,
        std::string("Generate the autocompletion script for the ") + shell.name +
            " shell.\n\nTo load completions in your current shell session:\n\n" + shell.how + "\n");
    std::string script = shell.script;
    // Captures its own copy of the text, because the handler runs long after this loop's `shell`
    // is gone.
    cmd->handler = [script](Invocation& inv) {
      *inv.ctx.out << script;
      return 0;
    };
    cmd->args = ArgsRule::exactly(0);
    cmd->skip_config = true;
    group->add(std::move(cmd));
  }
  root.add(std::move(group));

  auto complete = std::make_unique<Command>("__complete", "List completion candidates for the words given");
  complete->hidden = true;
  // The words to complete may look like options, such as `--he`; they must reach the handler as
  // typed and not be parsed as options of `__complete`.
  complete->raw_args = true;
  complete->skip_config = true;
  // The handler walks the tree when it runs, so commands added after this call are seen too. It
  // keeps only a pointer: the root must stay alive and at the same address until then.
  Command* root_ptr = &root;
  complete->handler = [root_ptr](Invocation& inv) {
    for (const auto& c : complete_words(*root_ptr, inv.ctx, inv.args)) *inv.ctx.out << c << "\n";
    return 0;
  };
  root.add(std::move(complete));
}

}  // namespace tandaru::cli
