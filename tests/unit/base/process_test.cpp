#include "base/process.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tandaru {
namespace {

Command capture(std::string program, std::vector<std::string> args) {
  Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  c.out = Stream::kCapture;
  c.err = Stream::kCapture;
  return c;
}

TEST(Process, CapturesBothStreamsAndExitStatusAsData) {
  SystemProcessRunner runner(Env::from_process());
  auto r = runner.run(capture("sh", {"-c", "echo out; echo err >&2; exit 3"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
}

TEST(Process, ArgumentsAreNeverInterpretedByAShell) {
  SystemProcessRunner runner(Env::from_process());
  auto r = runner.run(capture("printf", {"%s|", "a b", "$(id)", ";rm -rf x", "*"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "a b|$(id)|;rm -rf x|*|");
}

TEST(Process, StdinEnvironmentAndFolder) {
  test::TempDir d;
  Env base({{"PATH", "/usr/bin:/bin"}, {"DROP_ME", "x"}});
  SystemProcessRunner runner(base);
  Command c = capture("sh", {"-c", "cat; echo \"[$SECRET][${DROP_ME-unset}]\"; pwd"});
  c.stdin_data = "from stdin\n";
  c.env["SECRET"] = "s3";
  c.unset_env = {"DROP_ME"};
  c.cwd = d.path();
  auto r = runner.run(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "from stdin\n[s3][unset]\n" + d.path() + "\n");
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
  SystemProcessRunner runner(Env::from_process());
  Command c = capture("sh", {"-c", "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2; cat >/dev/null"});
  c.stdin_data = std::string(2000000, 'x');
  auto r = runner.run(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 3000000u);
  EXPECT_EQ(r->err.size(), 3000000u);
}

TEST(Process, MissingProgramIsAnError) {
  SystemProcessRunner runner(Env::from_process());
  auto r = runner.run(capture("no-such-program-xyz", {}));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("no-such-program-xyz"), std::string::npos);
}

}  // namespace
}  // namespace tandaru
