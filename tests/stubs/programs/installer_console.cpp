// Drives the installer's console interaction as the real command does
// (through execute, with the real interrupt watcher and the real console),
// so tests can work the menus and prompts under a pseudo-terminal before
// the steps that use them exist. The first argument picks the interaction:
//   toggle    a toggle menu over two rows with Back offered
//   select    a three-option menu
//   prompt    a line prompt, then a second one
//   password  a password prompt
//   command   a long-running program with the console attached (sleep 30)
//   owner     a new platform owner (password 0wner-pw) that nothing has
//             shown, then a line prompt; with a second argument "shown",
//             the password is shown first
// It prints what came back as "result: ..." lines.
#include <unistd.h>

#include <iostream>
#include <string>

#include "base/app_context.hpp"
#include "base/term.hpp"
#include "installer/core/terminal.hpp"
#include "installer/installer.hpp"
#include "installer/modes/step_table.hpp"

using namespace tandaru;

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  std::cout << std::unitbuf;
  AppContext ctx;
  ctx.env = Env::from_process();
  ctx.color = term::detect_color(ctx.env, ::isatty(STDOUT_FILENO) == 1);
  ctx.stdin_is_terminal = ::isatty(STDIN_FILENO) == 1;
  ctx.runner = std::make_shared<SystemProcessRunner>(ctx.env);
  auto terminal = installer::Terminal::from_context(ctx);
  installer::Terminal& t = *terminal;
  installer::Session session(ctx, t, installer::default_step_ops());
  session.options.update_image = true;
  session.ops.update_image = [&](installer::Session& s) -> Status {
    // As every mode does before anything else.
    installer::watch_interrupt(s);
    if (what == "toggle") {
      bool storage = false;
      bool database = false;
      installer::ToggleRow rows[] = {{"Storage", "local (minio)", "external (S3)", &storage},
                                     {"Database", "local (postgres)", "external", &database}};
      auto r = s.term.toggle_menu("Features", {&rows[0], &rows[1]}, true);
      if (!r) return r.error();
      t.write("result: " + std::string(*r == installer::ToggleChoice::kBack ? "back" : "continue") +
              " storage=" + (storage ? "external" : "local") + " database=" + (database ? "external" : "local") + "\n");
    } else if (what == "select") {
      auto r = s.term.select_option("Pick", {"one", "two", "three"});
      if (!r) return r.error();
      t.write("result: " + std::to_string(*r) + "\n");
    } else if (what == "prompt") {
      auto a = s.term.prompt_input("Name");
      if (!a) return a.error();
      auto b = s.term.prompt_input("City");
      if (!b) return b.error();
      t.write("result: " + *a + "/" + *b + "\n");
    } else if (what == "password") {
      auto a = s.term.prompt_password("Secret");
      if (!a) return a.error();
      t.write("result: " + *a + "\n");
    } else if (what == "command") {
      t.write("running\n");
      Status st = installer::run_cmd(s, "", "sleep", {"30"});
      if (!st) return st;
      t.write("result: done\n");
    } else if (what == "owner") {
      s.platform_owner->set_email("owner@example.test");
      s.platform_owner->set_password("0wner-pw");
      if (argc > 2 && std::string(argv[2]) == "shown") {
        s.platform_owner->show([&t](const std::string& email, const std::string& password) {
          t.write("Platform Owner  : " + email + "/" + password + "\n");
        });
      }
      auto a = s.term.prompt_input("Name");
      if (!a) return a.error();
      t.write("result: " + *a + "\n");
    } else {
      return Error("unknown interaction " + what);
    }
    return {};
  };
  return installer::execute(session, false);
}
