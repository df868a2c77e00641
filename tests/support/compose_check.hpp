#pragma once
// Validates a compose file with Debian's docker-compose, which checks a file
// without a daemon (DOCKER_HOST points nowhere, so none is ever asked). It
// rejects a top-level "name:", so a copy without that line is checked.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "support/temp_dir.hpp"

namespace tandaru::test {

inline void expect_compose_valid(const std::string& file) {
  auto compose = find_program("docker-compose", Env::from_process());
  if (!compose) GTEST_SKIP() << "docker-compose is not installed";
  std::string text = read_file(file);
  if (text.rfind("name:", 0) == 0) text = text.substr(text.find('\n') + 1);
  const std::string copy = file + ".check.yml";
  write_file(copy, text);
  SystemProcessRunner runner(Env::from_process());
  Command cmd;
  cmd.program = *compose;
  cmd.args = {"-f", copy, "config", "-q"};
  cmd.cwd = fs::dir_name(file);
  cmd.env = {{"DOCKER_HOST", "unix:///nonexistent"}};
  cmd.out = Stream::kCapture;
  cmd.err = Stream::kCapture;
  auto r = runner.run(cmd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->err << text;
  std::filesystem::remove(copy);
}

}  // namespace tandaru::test
