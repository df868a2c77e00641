/*
 * Runs outside programs through the caller's ProcessRunner and turns each outcome into a Status or
 * a Captured. The functions that run a program build a Command, set its streams and end in one of
 * two helpers: run_on_console, which leaves the output on the console, or collect, which keeps it.
 * Both helpers report a runner error as it came and word a non-zero exit through exit_error.
 */
#include "base/docker.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/text.hpp"

namespace tandaru::docker {

Error exit_error(int exit_code) { return Error(fmt::format("exit status {}", exit_code)); }

namespace {

Command command_in(const std::string& dir, const std::string& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env) {
  Command cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.cwd = dir;
  cmd.env = env;
  return cmd;
}

// Runs `cmd` with its output on the console; a non-zero exit is an error.
Status run_on_console(ProcessRunner& runner, Command cmd) {
  // Only the output streams are set here, so a stdin_data the caller filled in, such as the
  // password from login, still reaches the program.
  cmd.out = Stream::kInherit;
  cmd.err = Stream::kInherit;
  auto r = runner.run(cmd);
  if (!r) return r.error();
  if (!r->ok()) return exit_error(r->exit_code);
  return {};
}

// Runs `cmd` and keeps its standard output; a non-zero exit is an error
// followed by the captured standard error, when there is any.
Captured collect(ProcessRunner& runner, const Command& cmd) {
  Captured result;
  auto r = runner.run(cmd);
  if (!r) {
    result.status = r.error();
    return result;
  }
  // Moved out before the exit status is looked at, so callers also get whatever a failed program
  // printed.
  result.out = std::move(r->out);
  if (!r->ok()) {
    Error exit = exit_error(r->exit_code);
    std::string tail = text::trim_space(r->err);
    // Status 1 with "no such service" and a line end on standard error becomes "exit status 1: no
    // such service"; the bare exit error stays as the cause.
    result.status = tail.empty() ? exit : exit.wrap(exit.message() + ": " + tail);
  }
  return result;
}

}  // namespace

Status run_attached(ProcessRunner& runner, const std::string& dir, const std::string& program,
                    const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  return run_on_console(runner, command_in(dir, program, args, env));
}

Captured run_captured(ProcessRunner& runner, const std::string& dir, const std::string& program,
                      const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                      const std::string& stdin_data) {
  Command cmd = command_in(dir, program, args, env);
  cmd.stdin_data = stdin_data;
  cmd.out = Stream::kCapture;
  cmd.err = Stream::kCapture;
  return collect(runner, cmd);
}

Captured run_shown(ProcessRunner& runner, const std::string& dir, const std::string& program,
                   const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                   std::function<void(std::string_view line)> show) {
  Command cmd = command_in(dir, program, args, env);
  // Set even though empty: run_attached leaves stdin_data alone and the program then shares our
  // input, whereas this one gets an input with nothing in it.
  cmd.stdin_data = "";
  cmd.out = Stream::kTee;
  cmd.err = Stream::kInherit;
  cmd.out_lines = std::move(show);
  return collect(runner, cmd);
}

Captured compose_output(ProcessRunner& runner, const std::string& workdir, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env) {
  std::vector<std::string> full{"compose"};
  full.insert(full.end(), args.begin(), args.end());
  return run_captured(runner, workdir, kProgram, full, env);
}

std::vector<std::string> pass_env(const std::string& name) { return {"-e", name}; }

Status login(ProcessRunner& runner, const std::string& host, const std::string& user, const std::string& password) {
  Command cmd;
  cmd.program = kProgram;
  cmd.args = {"login", host, "-u", user, "--password-stdin"};
  cmd.stdin_data = password;
  return run_on_console(runner, std::move(cmd));
}

}  // namespace tandaru::docker
