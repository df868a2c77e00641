// Runs one of the installer's working-folder operations for real on the
// folder named by the second argument, so tests can run it as another user
// or kill it half-way:
//   merge <dir>        merges new .env.example keys into .env
//   ensure <dir>       checks the folder as with --dir given (create, write test)
//   remove-git <dir>   removes <dir>/.git
// Prints "ok" or the error and exits 0 or 1.
#include <iostream>
#include <string>

#include "base/app_context.hpp"
#include "base/term.hpp"
#include "installer/core/session.hpp"
#include "installer/modes/step_table.hpp"
#include "installer/workdir/code_download.hpp"
#include "installer/workdir/env_file.hpp"
#include "installer/workdir/working_folder.hpp"

using namespace tandaru;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: installer_files merge|ensure|remove-git <dir>\n";
    return 2;
  }
  const std::string what = argv[1];
  AppContext ctx;
  ctx.env = Env::from_process();
  ctx.runner = std::make_shared<SystemProcessRunner>(ctx.env);
  auto terminal = installer::Terminal::from_context(ctx);
  installer::Session session(ctx, *terminal, installer::default_step_ops());
  session.options.dir = argv[2];
  session.dir_given = true;
  // The folder operations alone: the run lock lives in the state folder,
  // which the other user of these tests cannot write.
  session.seams.lock_working_folder = nullptr;
  Status st;
  if (what == "merge") {
    st = installer::merge_env_example(session);
  } else if (what == "ensure") {
    st = installer::ensure_build_dir(session);
  } else if (what == "remove-git") {
    st = installer::remove_git_dir(session);
  } else {
    st = Error("unknown operation " + what);
  }
  std::cout << (st ? std::string("ok") : st.error().message()) << "\n";
  return st ? 0 : 1;
}
