/*
 * Prepares the console, fills an AppContext from the process's environment and standard streams,
 * and hands it with the arguments to run, turning an escaped exception into exit status 2.
 */
#include "cli/entry.hpp"

#include <exception>
#include <iostream>

#include "base/app_context.hpp"
#include "base/platform.hpp"
#include "base/progress.hpp"
#include "base/term.hpp"
#include "cli/commands.hpp"

namespace tandaru::cli {

int main_entry(const BuildInfo& build, int argc, char** argv) {
  try {
    std::ios::sync_with_stdio(true);
    term::prepare_console();
    // Child processes share our stdout; flush every write so lines keep their order.
    std::cout << std::unitbuf;
    AppContext ctx;
    ctx.env = Env::from_process();
    // The loader holds its own copy of the environment, so it does not depend on `ctx` staying in
    // place. `ctx.env` must be set first, as the lines below read it too.
    ctx.settings = Settings(ctx.env, [env = ctx.env] { return load_default_settings(env); });
    ctx.color = term::detect_color(ctx.env, term::is_terminal(term::StdStream::kOut));
    ctx.stdin_is_terminal = term::is_terminal(term::StdStream::kIn);
    ctx.progress = detect_progress(ctx.env, term::is_terminal(term::StdStream::kErr));
    ctx.runner = std::make_shared<SystemProcessRunner>(ctx.env);
    std::vector<std::string> args = program_arguments(argc, argv);
    return run(ctx, build, args);
  } catch (const std::exception& e) {
    std::cerr << "tandaru: internal error (this is a bug): " << e.what() << "\n";
  } catch (...) {
    std::cerr << "tandaru: internal error (this is a bug)\n";
  }
  return 2;
}

}  // namespace tandaru::cli
