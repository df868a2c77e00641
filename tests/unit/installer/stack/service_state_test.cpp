/*
 * Checks how docker compose ps output becomes ServiceState records and which of those states count
 * as a problem. parse_compose_ps gets literal text, and service_problem gets states built by hand,
 * so no docker is needed.
 */
#include "installer/stack/service_state.hpp"

#include <gtest/gtest.h>

namespace tandaru::installer {
namespace {

// Both listings docker compose prints: older releases one array, newer ones
// one object per line; IPv4 and IPv6 publish a port twice.
TEST(ServiceState, ReadsTheArrayAndTheLineFormsAlike) {
  const std::string nginx =
      R"({"Name":"p-nginx-1","Service":"nginx","State":"running","Health":"healthy","ExitCode":0,"Publishers":[)"
      R"({"URL":"0.0.0.0","TargetPort":80,"PublishedPort":8100,"Protocol":"tcp"},)"
      R"({"URL":"::","TargetPort":80,"PublishedPort":8100,"Protocol":"tcp"},)"
      R"({"URL":"","TargetPort":443,"PublishedPort":0,"Protocol":"tcp"}],"Labels":"x=y"})";
  const std::string init = R"({"Name":"p-minio-init-1","Service":"minio-init","State":"exited","ExitCode":3})";
  // The third text opens with a blank line, has another in the middle and lacks the final newline;
  // the result must be the same.
  for (const std::string& text :
       {"[" + nginx + "," + init + "]\n", nginx + "\n" + init + "\n", "\n" + nginx + "\n\n" + init}) {
    auto parsed = parse_compose_ps(text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    ASSERT_EQ(parsed->size(), 2u);
    const ServiceState& a = (*parsed)[0];
    EXPECT_EQ(a.name, "nginx");
    EXPECT_EQ(a.state, "running");
    EXPECT_EQ(a.health, "healthy");
    // The two addresses of 8100 collapse into one entry, and 443 is left out because its
    // PublishedPort is 0, meaning not published.
    EXPECT_EQ(ports_text(a.ports), "8100->80/tcp");
    const ServiceState& b = (*parsed)[1];
    EXPECT_EQ(b.name, "minio-init");
    EXPECT_EQ(state_text(b), "exited (3)");
    EXPECT_EQ(b.health, "");
  }
  // No output means no services and is a success. Broken JSON, plain text and an array element
  // that is not an object are errors.
  auto empty = parse_compose_ps("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(parse_compose_ps("[{]"));
  EXPECT_FALSE(parse_compose_ps("not json\n"));
  EXPECT_FALSE(parse_compose_ps("[1]"));
}

TEST(ServiceState, WhatCountsAsAProblem) {
  // An empty want means no problem. minio-init may end, so exited with 0 or not created is fine
  // for it and a nonzero code is a failure; nginx has to stay up, so even exited (0) is reported.
  struct Case {
    std::string name, state, health;
    int exit_code;
    std::string want;
  } cases[] = {
      {"nginx", "running", "", 0, ""},
      {"nginx", "running", "healthy", 0, ""},
      {"nginx", "running", "starting", 0, ""},
      {"nginx", "running", "unhealthy", 0, "unhealthy"},
      {"nginx", "exited", "", 0, "exited (0)"},
      {"nginx", "restarting", "", 0, "restarting"},
      {"nginx", "not created", "", 0, "not created"},
      {"nginx", "created", "", 0, "created"},
      {"minio-init", "exited", "", 0, ""},
      {"minio-init", "not created", "", 0, ""},
      {"minio-init", "exited", "", 2, "failed: exited (2)"},
  };
  for (const auto& c : cases) {
    ServiceState st;
    st.name = c.name;
    st.state = c.state;
    st.health = c.health;
    st.exit_code = c.exit_code;
    EXPECT_EQ(service_problem(st), c.want) << c.name << " " << c.state << " " << c.health;
  }
}

}  // namespace
}  // namespace tandaru::installer
