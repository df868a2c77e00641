#pragma once
// How a program and its arguments are put to Windows: one command line that
// the child's start-up code (CommandLineToArgvW and the C runtimes, which
// share its rules) splits back into exactly the arguments given, and where a
// program named without a folder is found. Pure texts, so that they are
// tested on every system.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tandaru::windows {

// One argument as it must appear on a command line: unchanged when it is not
// empty and holds no space, tab, line feed, vertical tab or double quote;
// otherwise in double quotes, with each double quote and each run of
// backslashes before a double quote (the closing one included) escaped by
// backslashes.
std::string quote_argument(std::string_view arg);

// The command line for `program` (the path of the file started) followed by
// `args`. The program comes first in double quotes: the rules for the first
// word know no escapes, and a path cannot hold a double quote. An argument
// with a NUL character cannot be passed and is an error.
Result<std::string> command_line(const std::string& program, const std::vector<std::string>& args);

// The files to try, in order, for `program` named without a folder: in each
// folder of `path_var` (";"-separated, quotes around an entry dropped, empty
// entries skipped) the name as given when it has an extension of its own,
// then the name with each extension of `pathext_var` (";"-separated; when
// empty ".COM;.EXE;.BAT;.CMD"). The current folder is not searched.
std::vector<std::string> program_candidates(const std::string& program, const std::string& path_var,
                                            const std::string& pathext_var);

// The extensions of `pathext_var` (";"-separated; when empty
// ".COM;.EXE;.BAT;.CMD").
std::vector<std::string> program_extensions(const std::string& pathext_var);

// True when `path` names a path rather than a bare program name: it has a
// slash, a backslash or a drive letter.
bool names_a_path(std::string_view program);

// True for a batch file (".bat" or ".cmd", any case, trailing dots and
// spaces ignored as Windows ignores them). Windows runs those
// through cmd.exe, whose own parsing of the command line would give special
// characters in an argument meaning, so they are never started.
bool is_batch_file(std::string_view path);

}  // namespace tandaru::windows
