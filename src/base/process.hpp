#pragma once
// Runs external programs by name from PATH with an argv vector, never through
// a shell. A non-zero exit status is data, not an error; only a program that
// cannot be started is an error. Secrets go to children on stdin or in the
// environment, never in argv.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "base/error.hpp"

namespace tandaru {

enum class Stream {
  kInherit,  // the child writes to our own stdout/stderr
  kCapture,  // collected into ProcessResult
  kTee,      // both shown and collected
  kNull,     // discarded
};

struct Command {
  std::string program;
  std::vector<std::string> args;
  std::string cwd;                         // empty: the current folder; else also the child's $PWD (POSIX)
  std::map<std::string, std::string> env;  // variables added or replaced
  std::vector<std::string> unset_env;      // variables removed
  std::optional<std::string> stdin_data;   // nullopt: inherit our stdin
  Stream out = Stream::kInherit;
  Stream err = Stream::kInherit;
  // With out = kTee: standard output is shown through this callback instead
  // of our own standard output, one line at a time as it arrives (its line
  // feed included; a last line without one when the output ends). The
  // captured copy is not affected.
  std::function<void(std::string_view line)> out_lines;
};

struct ProcessResult {
  int exit_code = 0;  // 128+signal when killed by a signal (POSIX); on Windows the exit code as is
  std::string out;
  std::string err;
  bool ok() const { return exit_code == 0; }
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual Result<ProcessResult> run(const Command& cmd) = 0;
};

// Runs commands for real with `base` as the environment they start from.
class SystemProcessRunner final : public ProcessRunner {
 public:
  explicit SystemProcessRunner(Env base) : m_base(std::move(base)) {}
  Result<ProcessResult> run(const Command& cmd) override;

 private:
  Env m_base;
};

// Finds `program` on the PATH of `env` (a name with a slash is taken as a
// path). The result is absolute: a relative PATH entry or path counts from
// our current folder, so it names the same file after a child changes to
// Command.cwd. nullopt when not found.
// On Windows a name with a slash, a backslash or a drive is a path, and
// each name is also tried with the extensions of %PATHEXT% ("docker" finds
// docker.exe); the current folder is not searched. A batch file (.bat,
// .cmd) that is found is refused when started: cmd.exe would read its
// arguments with rules of its own.
std::optional<std::string> find_program(const std::string& program, const Env& env);

// Starts `cmd` with `base` as the environment it starts from, without
// waiting for it: standard input is /dev/null (NUL), standard output and error
// are inherited or discarded (kNull; kCapture and kTee discard too). The
// child is never waited for; it runs on after this process ends.
Status spawn_detached(const Command& cmd, const Env& base);

}  // namespace tandaru
