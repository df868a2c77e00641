// The git side of the build, in-process against real git and local bare
// repositories.
#include "deployment/deployment_manager.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/fs.hpp"
#include "support/git_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tandaru::deployment {
namespace {

using test::GitFixture;
using test::TempDir;

// Gives each test its own temporary folder for remotes and working copies. Managers made by one
// test share its output stream, so messages pile up there until take_output() collects them.
class DeploymentGitTest : public ::testing::Test {
 protected:
  DeploymentGitTest() : m_git(m_dir.path()) {}

  // Without an argument the manager works in the temporary folder. Tests of methods that take no
  // project path pass the working copy as `cwd` instead.
  DeploymentManager manager(const std::string& cwd = "") {
    Env env = Env::from_process();
    // The fixture's git settings are laid over the process environment, and both the options and
    // the runner get the result, so every git call sees the same settings.
    for (const auto& [k, v] : GitFixture::env()) env.set(k, v);
    DeploymentManager::Options o;
    o.env = env;
    o.runner = std::make_shared<SystemProcessRunner>(env);
    o.out = &m_out;
    o.in = &m_in;
    o.cwd = cwd.empty() ? m_dir.path() : cwd;
    // A fixed date keeps version tags predictable. tm_year counts from 1900 and tm_mon from 0, so
    // this is 22 May 2026, in the fourth week of the month: tags begin with `2026.05.4`.
    o.local_now = [] {
      std::tm tm{};
      tm.tm_year = 2026 - 1900;
      tm.tm_mon = 4;
      tm.tm_mday = 22;
      return tm;
    };
    return DeploymentManager(o);
  }
  // git ends the id with a line break, which is cut off so that it compares equal to the ids
  // returned by commit_to().
  std::string head(const std::string& project) {
    std::string id = m_git.git({"rev-parse", "HEAD"}, m_dir / project);
    return id.substr(0, id.find('\n'));
  }
  // Empties the stream as well, so the next exact comparison sees only what was printed since this
  // call.
  std::string take_output() {
    std::string s = m_out.str();
    m_out.str("");
    return s;
  }

  // Must stay declared before m_git: members are initialized in this order, and m_git is built
  // from this folder's path.
  TempDir m_dir;
  GitFixture m_git;
  std::ostringstream m_out;
  std::istringstream m_in;
};

TEST_F(DeploymentGitTest, FreshCloneUsesTheBranchAndNothingElse) {
  std::string remote = m_git.make_remote("web", {{"README", "main\n"}});
  std::string develop = m_git.commit_to(remote, "develop", {{"dev.txt", "develop\n"}});
  auto m = manager();
  ASSERT_TRUE(m.clone_or_pull_with_branch("web", remote, "develop"));
  // The single line also shows that a fresh clone is followed by no switch and no pull.
  EXPECT_EQ(take_output(), "📥 Cloning repository with branch 'develop'...\n");
  EXPECT_EQ(head("web"), develop);
  EXPECT_EQ(m.current_dir(), m_dir.path());

  // An empty branch name means the remote's default. `dev.txt` exists only on `develop`, so its
  // absence proves which branch was cloned.
  ASSERT_TRUE(m.clone_or_pull_with_branch("default", remote, ""));
  EXPECT_EQ(take_output(), "📥 Cloning repository (default branch)...\n");
  EXPECT_FALSE(fs::exists(m_dir / "default/dev.txt"));
}

TEST_F(DeploymentGitTest, ExistingWorkingCopyIsResetAndPulled) {
  std::string remote = m_git.make_remote("web", {{"app.txt", "v1\n"}});
  auto m = manager();
  ASSERT_TRUE(m.clone_or_pull_with_branch("web", remote, ""));
  take_output();
  // The edit is in the same file that changes upstream. A plain pull would refuse to overwrite it,
  // so reading `v2` afterwards shows that the working copy was reset first.
  test::write_file(m_dir / "web/app.txt", "local edit\n");
  std::string upstream = m_git.commit_to(remote, "main", {{"app.txt", "v2\n"}});

  ASSERT_TRUE(m.clone_or_pull_with_branch("web", remote, ""));
  EXPECT_EQ(take_output(), "🔄 Using current/default branch...\n📥 Pulling latest changes...\n");
  EXPECT_EQ(test::read_file(m_dir / "web/app.txt"), "v2\n");
  EXPECT_EQ(head("web"), upstream);
  EXPECT_EQ(m.current_dir(), m_dir.path());
}

TEST_F(DeploymentGitTest, SwitchesBranchesAndCarriesOnWhenOneIsMissing) {
  std::string remote = m_git.make_remote("web", {{"README", "main\n"}});
  auto m = manager();
  ASSERT_TRUE(m.clone_or_pull_with_branch("web", remote, ""));
  // Created after the clone, so the working copy can learn of this branch only by fetching.
  std::string release = m_git.commit_to(remote, "release", {{"rel.txt", "r\n"}});
  take_output();

  ASSERT_TRUE(m.clone_or_pull_with_branch("web", remote, "release"));
  std::string out = take_output();
  EXPECT_EQ(out.rfind("🔄 Switching to branch 'release'...\n", 0), 0u) << out;
  // Either message will do: git can itself create the local branch from origin's when asked to
  // check it out.
  EXPECT_TRUE(out.find("✅ Switched to existing branch 'release'\n") != std::string::npos ||
              out.find("✅ Created and switched to branch 'release' from origin\n") != std::string::npos)
      << out;
  EXPECT_EQ(head("web"), release);

  // A missing branch is only a warning. The working copy stays on `release`, is still pulled, and
  // the call succeeds.
  ASSERT_TRUE(m.clone_or_pull_with_branch("web", remote, "no-such-branch"));
  EXPECT_EQ(take_output(),
            "🔄 Switching to branch 'no-such-branch'...\n"
            "⚠️  Failed to checkout branch 'no-such-branch', using current branch\n"
            "📥 Pulling latest changes...\n");
  EXPECT_EQ(head("web"), release);
}

TEST_F(DeploymentGitTest, UnreachableRemoteWarnsOnFetchAndFailsOnPull) {
  std::string remote = m_git.make_remote("web", {{"README", "main\n"}});
  auto m = manager();
  ASSERT_TRUE(m.clone_or_pull_with_branch("web", remote, ""));
  // Moves the remote away, so origin cannot be reached while the clone still has its own `main`.
  std::filesystem::rename(remote, remote + ".moved");
  take_output();

  // The three steps end differently: the fetch fails with a warning, the switch to the local
  // `main` works, and the pull fails and gives the returned error. The number after `exit status`
  // is left open.
  auto st = m.clone_or_pull_with_branch("web", remote, "main");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("failed to pull latest changes: exit status ", 0), 0u) << st.error().message();
  std::string out = take_output();
  EXPECT_NE(out.find("⚠️  Failed to fetch from origin: exit status "), std::string::npos) << out;
  EXPECT_NE(out.find("✅ Switched to existing branch 'main'\n"), std::string::npos) << out;
  // The starting folder is restored on the failing path too.
  EXPECT_EQ(m.current_dir(), m_dir.path());
}

TEST_F(DeploymentGitTest, ChecksOutAnExistingTag) {
  std::string remote = m_git.make_remote("api", {{"v.txt", "0\n"}});
  std::string tagged = m_git.commit_to(remote, "main", {{"v.txt", "1\n"}}, "2026.05.4.1");
  // Moves `main` past the tag, so that finding `1` in the file proves the tag was checked out and
  // not the tip of the branch.
  m_git.commit_to(remote, "main", {{"v.txt", "2\n"}});
  auto m = manager();

  ASSERT_TRUE(m.clone_or_pull_with_tag("api", remote, "2026.05.4.1"));
  EXPECT_EQ(take_output(),
            "📥 Cloning repository (default branch)...\n"
            "📥 Fetching tags from origin...\n"
            "🏷️  Checking out tag '2026.05.4.1'...\n"
            "✅ Checked out tag '2026.05.4.1'\n");
  EXPECT_EQ(head("api"), tagged);
  EXPECT_EQ(test::read_file(m_dir / "api/v.txt"), "1\n");

  // A tag made upstream after the clone is fetched first.
  std::string later = m_git.commit_to(remote, "main", {{"v.txt", "3\n"}}, "2026.05.4.2");
  // A tracked file changed here and in the tag would make git refuse the checkout, so the edit has
  // to be thrown away first.
  test::write_file(m_dir / "api/v.txt", "local edit\n");
  ASSERT_TRUE(m.clone_or_pull_with_tag("api", remote, "2026.05.4.2"));
  EXPECT_EQ(head("api"), later);
  EXPECT_EQ(test::read_file(m_dir / "api/v.txt"), "3\n");
  EXPECT_EQ(m.current_dir(), m_dir.path());
}

TEST_F(DeploymentGitTest, TagErrors) {
  std::string remote = m_git.make_remote("api", {{"v.txt", "0\n"}});
  auto m = manager();
  // Refused before any git work, which is why no `api` folder appears.
  auto empty = m.clone_or_pull_with_tag("api", remote, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "tag is required");
  EXPECT_FALSE(fs::exists(m_dir / "api"));

  // Here the clone succeeds and the checkout fails. The manager must still return to its starting
  // folder.
  auto missing = m.clone_or_pull_with_tag("api", remote, "no-such-tag");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("failed to checkout tag 'no-such-tag': exit status ", 0), 0u)
      << missing.error().message();
  EXPECT_EQ(m.current_dir(), m_dir.path());
}

TEST_F(DeploymentGitTest, VersionCountsLocalAndRemoteTagsOfTheWeek) {
  std::string remote = m_git.make_remote("api", {{"v.txt", "0\n"}});
  ASSERT_TRUE(manager().clone_or_pull_with_branch("api", remote, ""));
  const std::string project = m_dir / "api";
  // Of these only `2026.05.4.2` counts. One tag has five parts, one has no number in its fourth
  // part, and the 99 belongs to another week and must not win.
  for (const char* tag : {"2026.05.4.2", "2026.05.4.2.1", "2026.05.4.rc", "2026.05.3.99"}) {
    m_git.git({"tag", tag}, project);
  }
  // Only on the remote: found through the fetch.
  m_git.commit_to(remote, "main", {{"v.txt", "1\n"}}, "2026.05.4.10");

  // The highest number is the remote's 10, so the next is 11. With local tags alone it would have
  // been 3.
  EXPECT_EQ(manager(project).generate_version_tag(), "2026.05.4.11");
  // Outside a repository there are no tags, and no failure.
  EXPECT_EQ(manager().generate_version_tag(), "2026.05.4.1");
}

TEST_F(DeploymentGitTest, AnnotatedTagIsPushedToTheRemote) {
  std::string remote = m_git.make_remote("api", {{"v.txt", "0\n"}});
  ASSERT_TRUE(manager().clone_or_pull_with_branch("api", remote, ""));
  take_output();
  // Tagging works in the manager's own folder, so this one starts inside the clone.
  auto m = manager(m_dir / "api");
  ASSERT_TRUE(m.create_and_push_git_tag("2026.05.4.7", "reg.test/p/api-acme:2026.05.4.7"));
  EXPECT_EQ(take_output(),
            "\n🏷️  Git Tagging Process\n========================\n"
            "📝 Creating git tag: 2026.05.4.7\n"
            "💬 Docker image: reg.test/p/api-acme:2026.05.4.7\n"
            "✅ Git tag '2026.05.4.7' created successfully\n"
            "📤 Pushing tag '2026.05.4.7' to remote...\n"
            "✅ Git tag '2026.05.4.7' pushed to remote successfully\n");
  // Asked of the remote, which proves the push. An annotated tag is an object of its own with type
  // `tag`; a lightweight one would answer `commit`.
  EXPECT_EQ(m_git.git({"cat-file", "-t", "refs/tags/2026.05.4.7"}, remote), "tag\n");
  EXPECT_EQ(m_git.git({"tag", "-l", "--format=%(contents:subject)", "2026.05.4.7"}, remote),
            "Deployment build - Docker: reg.test/p/api-acme:2026.05.4.7\n");

  // The same tag again: creating it fails locally.
  auto again = m.create_and_push_git_tag("2026.05.4.7", "x");
  ASSERT_FALSE(again);
  // git exits with 128 on a fatal error, here because the name is already taken.
  EXPECT_EQ(again.error().message(), "failed to create git tag: exit status 128");
}

}  // namespace
}  // namespace tandaru::deployment
