#pragma once
// How the tool runs `docker` and other outside programs: by name from PATH,
// every argument passed on its own (never through a shell). Exit status 0 is
// success; any other status is a failure the caller words itself. Where
// output is captured only standard output is parsed; standard error only
// becomes the tail of the error text.
//
// Secrets never go into argv: a container variable is passed as `-e NAME`
// (see pass_env) with the value set in the child's environment, and
// `docker login` reads the password from standard input (see login).
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"

namespace tandaru::docker {

inline constexpr const char* kProgram = "docker";

// Runs `program` with `args` in `dir` with our standard input, output and
// error attached and waits for it. A program that cannot be started, or that
// ends with a non-zero status ("exit status N"), is an error.
Status run_attached(ProcessRunner& runner, const std::string& dir, const std::string& program,
                    const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});

// The captured standard output (also on failure) and the outcome.
struct Captured {
  std::string out;
  Status status;
};

// Runs `program` with `args` in `dir`, standard input empty (or `stdin_data`),
// standard output and standard error captured separately. On a non-zero
// exit the error is "exit status N: <standard error trimmed>", or only
// "exit status N" when standard error is empty.
Captured run_captured(ProcessRunner& runner, const std::string& dir, const std::string& program,
                      const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                      const std::string& stdin_data = "");

// Runs `program` with `args` in `dir`, standard input empty, standard error
// on our own console, standard output captured and each of its lines handed
// to `show` as it arrives. On a non-zero exit the error is "exit status N"
// (the program's own messages are already on the console).
Captured run_shown(ProcessRunner& runner, const std::string& dir, const std::string& program,
                   const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                   std::function<void(std::string_view line)> show);

// `docker compose <args>` in the working folder, captured as run_captured.
Captured compose_output(ProcessRunner& runner, const std::string& workdir, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env = {});

// "-e", NAME: the container gets the variable NAME from the environment of
// the docker process (set it in the env map of the call, never in argv).
std::vector<std::string> pass_env(const std::string& name);

// `docker login <host> -u <user> --password-stdin`, the password (exactly,
// no line end) on stdin; its output and errors go to our own console.
Status login(ProcessRunner& runner, const std::string& host, const std::string& user, const std::string& password);

// The text of a non-zero exit ("exit status N").
Error exit_error(int exit_code);

}  // namespace tandaru::docker
