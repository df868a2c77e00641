// `deployment init` and `deployment build` as whole processes: real git
// against local bare repositories, the recording docker stub, prompts
// answered on standard input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "base/fs.hpp"
#include "deployment/version_tag.hpp"
#include "support/git_fixture.hpp"
#include "support/run_tool.hpp"
#include "support/temp_dir.hpp"

namespace tandaru::test {
namespace {

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Drops all trailing newlines before looking for the last line, since otherwise the text after the
// final newline would be empty. For example "a\nb\n\n" gives "b". Text without a newline comes
// back whole, and empty or newline-only text gives "".
std::string last_line(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  auto pos = t.rfind('\n');
  return pos == std::string::npos ? t : t.substr(pos + 1);
}

// A folder holding only a link to the real git, for runs where docker must
// be missing.
std::string git_only_path(const TempDir& dir) {
  std::string bin = dir / "git-only";
  std::filesystem::create_directories(bin);
  // This overload throws if the link already exists, so call the helper once per temporary folder.
  std::filesystem::create_symlink("/usr/bin/git", bin + "/git");
  return bin;
}

// Common base for both commands. Settings made on m_tool and the stub's log last for the whole
// test, so several runs in one test share the environment, the state folder, the work folder and
// the recorded calls.
class DeploymentE2e : public ::testing::Test {
 protected:
  DeploymentE2e() : m_git(m_dir.path()) {
    // The git processes started by the tool get the same environment as the fixture's own git
    // calls.
    for (const auto& [k, v] : GitFixture::env()) m_tool.set_env(k, v);
    m_tool.set_env("TANDARU_STUB_LOG", m_dir / "stub.log");
    // The work folder is passed as the current directory of the runs, so it has to exist before
    // the first one.
    std::filesystem::create_directories(work());
  }

  std::string work() const { return m_dir / "work"; }

  // "args... @ cwd" of every docker call, in order.
  std::vector<std::string> docker_calls() const {
    // The log is read from its start each time, so the result covers all runs since the log was
    // created, not just the latest. If the file doesn't exist, the loop never runs and the list is
    // empty, which is how the tests show that docker was not called.
    std::vector<std::string> calls;
    std::ifstream in(m_dir / "stub.log");
    std::string line;
    while (std::getline(in, line)) {
      // The log holds one JSON object per line; a malformed line throws and fails the test.
      auto rec = nlohmann::json::parse(line);
      if (rec["program"] != "docker") continue;
      std::string call;
      // The separator is left out before the first argument, so ["tag", "a", "b"] becomes "tag a
      // b".
      for (const auto& a : rec["args"]) call += (call.empty() ? "" : " ") + a.get<std::string>();
      calls.push_back(call + " @ " + rec["cwd"].get<std::string>());
    }
    return calls;
  }

  // The rules stay in force for all later runs of the test, until another call overwrites the
  // file.
  void stub_rules(const std::string& rules_json) {
    write_file(m_dir / "stub.json", rules_json);
    m_tool.set_env("TANDARU_STUB_SCRIPT", m_dir / "stub.json");
  }

  // Git prints one name per line in name order, each ending in a newline, so a remote without tags
  // gives "" and comparisons must include the final "\n".
  std::string tags_of(const std::string& remote) { return m_git.git({"tag", "-l"}, remote); }

  // Must stay declared before m_git: members are initialised in declaration order, and m_git's
  // initialiser uses this folder's path.
  TempDir m_dir;
  GitFixture m_git;
  ToolRunner m_tool;
};

// ---- init -------------------------------------------------------------------

class DeploymentInitE2e : public DeploymentE2e {
 protected:
  DeploymentInitE2e() {
    // The template is shaped to expose mistakes: {{tenant}} occurs twice on one line, {{TENANT}}
    // differs only in case, b.env is listed before a.env, and env_template has a subfolder. The
    // expectations below depend on each of these.
    m_template = m_git.make_remote(
        "index", {{"technical_template/docker-compose.yml",
                   "services:\n  app:\n    image: app-{{tenant}}\n    labels: [{{tenant}}, {{tenant}}, {{TENANT}}]\n"
                   "    host: studio-{{base_domain}}\n"},
                  {"technical_template/nginx-keycloak.conf", "server_name sso-{{base_domain}};\n"},
                  {"technical_template/buildscript.json", "{\"client_name\": \"{{tenant}}\"}\n"},
                  {"env_template/b.env", "TENANT={{tenant}}\n"},
                  {"env_template/a.env", "PLAIN=1\n"},
                  {"env_template/nested/ignored.env", "X={{tenant}}\n"}});
    m_tool.set_env("TANDARU_DEPLOYMENT_REPO", m_template);
  }
  // The tool's working copy of the template. It lives in the state folder, not the work folder, so
  // a second run finds it and updates it rather than cloning.
  std::string index() const { return m_tool.state_dir() + "/deployment/index"; }

  std::string m_template;
};

TEST_F(DeploymentInitE2e, ClonesTemplateAsksAndGeneratesFiles) {
  // The answers in order: an inner space, a dot in the client code and an empty line are each
  // refused, then "  acme  " is accepted as "acme" after trimming. For the domain, "localhost" (no
  // dot) and "-x.com" (leading hyphen) are refused and "example.org" is accepted. That makes four
  // code questions and three domain questions in the expected output.
  const std::string input = " acme corp\nacme.corp\n\n  acme  \nlocalhost\n-x.com\nexample.org\n";
  auto r = m_tool.run({"deployment", "init"}, input, work());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string w = work();
  // Compared as a whole, so any change of wording or order shows. Piped answers are not echoed,
  // which is why an error message or the next question directly follows a prompt on the same line.
  const std::string expected =
      "⚠️  Note: You must have access to this repository.\n"
      "   Make sure you have configured SSH key for " +
      m_template +
      "\n\n"
      "📥 Cloning template from GitLab...\n"
      "   Repository: " +
      m_template +
      "\n"
      "   Target: " +
      index() +
      "\n\n"
      "\n✅ Template cloned successfully!\n"
      "📁 Location: " +
      index() +
      "\n\n"
      "🚀 Tandaru On-Premises Configuration\n"
      "======================================\n\n"
      "Masukan kode client (tidak boleh ada spasi): ❌ Kode client tidak boleh mengandung spasi\n"
      "Masukan kode client (tidak boleh ada spasi): "
      "❌ Kode client hanya boleh mengandung huruf, angka, dash (-), atau underscore (_)\n"
      "Masukan kode client (tidak boleh ada spasi): ❌ Kode client tidak boleh kosong\n"
      "Masukan kode client (tidak boleh ada spasi): "
      "Masukan base domain (contoh: example.com): ❌ Format domain tidak valid\n"
      "Masukan base domain (contoh: example.com): ❌ Format domain tidak valid\n"
      "Masukan base domain (contoh: example.com): \n"
      "✅ Generated: " +
      w +
      "/docker-compose.yml\n"
      "✅ Generated: " +
      w +
      "/nginx/default.conf\n"
      "✅ Generated: " +
      w +
      "/buildscript.json\n"
      "✅ Created: " +
      w +
      "/builds\n"
      "✅ Copied: " +
      w +
      "/config/a.env\n"
      "✅ Copied: " +
      w +
      "/config/b.env\n"
      "\n✅ Initialization complete!\n\n"
      "📋 Konfigurasi:\n"
      "   Client Code : acme\n"
      "   Base Domain : example.org\n\n"
      "🌐 Domain yang akan digunakan:\n"
      "   Studio     : studio-example.org\n"
      "   App        : app-example.org\n"
      "   Compro     : compro-example.org\n"
      "   Simulation : simulation-example.org\n"
      "   Camunda    : camunda-example.org\n\n"
      "📁 Generated structure:\n"
      "   ./docker-compose.yml\n   ./buildscript.json\n   ./nginx/default.conf\n   ./builds/\n"
      "   ./config/ (env files)\n\n"
      "Next steps:\n"
      "  1. Review and customize the generated files\n"
      "  2. Run 'tandaru deployment build buildscript.json' to build images\n"
      "  3. Run 'docker-compose up -d' to start services\n";
  EXPECT_EQ(r.out, expected);

  // Both {{tenant}} marks on the labels line are replaced, while {{TENANT}} survives because
  // matching is case-sensitive.
  EXPECT_EQ(read_file(w + "/docker-compose.yml"),
            "services:\n  app:\n    image: app-acme\n    labels: [acme, acme, {{TENANT}}]\n"
            "    host: studio-example.org\n");
  EXPECT_EQ(read_file(w + "/nginx/default.conf"), "server_name sso-example.org;\n");
  EXPECT_EQ(read_file(w + "/buildscript.json"), "{\"client_name\": \"acme\"}\n");
  EXPECT_EQ(read_file(w + "/config/a.env"), "PLAIN=1\n");
  EXPECT_EQ(read_file(w + "/config/b.env"), "TENANT=acme\n");
  // Only files directly inside env_template are copied; its subfolders are left out.
  EXPECT_FALSE(fs::exists(w + "/config/nested"));
  for (const char* f : {"docker-compose.yml", "nginx/default.conf", "buildscript.json", "config/b.env"}) {
    EXPECT_EQ(file_mode(w + "/" + f), 0644) << f;
  }
  for (const char* d : {"nginx", "builds", "config"}) EXPECT_EQ(file_mode(w + "/" + d), 0755) << d;
  const std::string onboarding = m_tool.state_dir() + "/deployment/onboarding.json";
  // The file is compared byte for byte, including the two-space indent and the absence of a final
  // newline.
  EXPECT_EQ(read_file(onboarding), "{\n  \"client_code\": \"acme\",\n  \"base_domain\": \"example.org\"\n}");
  EXPECT_EQ(file_mode(onboarding), 0644);
  EXPECT_EQ(file_mode(m_tool.state_dir() + "/deployment"), 0755);
}

TEST_F(DeploymentInitE2e, SecondRunDiscardsLocalEditsPullsAndOverwrites) {
  ASSERT_EQ(m_tool.run({"deployment", "init"}, "acme\nexample.org\n", work()).exit_code, 0);
  // This edit is in a file that the new upstream commit also changes, so a pull without a reset
  // first would be refused by git.
  write_file(index() + "/technical_template/nginx-keycloak.conf", "edited locally\n");
  // Differs from what the run will generate, so a backup is due. The unusual mode 0600 set next
  // shows that the backup keeps the old file's mode while the new file gets 0644.
  write_file(work() + "/nginx/default.conf", "operator edit\n");
  ::chmod((work() + "/nginx/default.conf").c_str(), 0600);
  // The new template uses both placeholders, so the text expected in default.conf can only come
  // from the pulled commit combined with the second run's answers.
  m_git.commit_to(m_template, "main",
                  {{"technical_template/nginx-keycloak.conf", "listen {{tenant}}.{{base_domain}};\n"}});

  auto r = m_tool.run({"deployment", "init"}, "globex\nglobex.example.net\n", work());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Files whose content changes are kept, with their mode, under a time-stamped
  // name that the output names; an unchanged file (a.env) needs no copy.
  const std::regex kept("⚠️  " + work() + "/nginx/default\\.conf differed - the previous version is kept as (" +
                        work() + "/nginx/default\\.conf\\.backup-\\d{8}-\\d{6})\n✅ Generated: " + work() +
                        "/nginx/default\\.conf\n");
  std::smatch m;
  // Has to be an ASSERT: m[1], the backup path captured by the pattern's only group, is opened
  // below and would be empty without a match.
  ASSERT_TRUE(std::regex_search(r.out, m, kept)) << r.out;
  EXPECT_EQ(read_file(m[1]), "operator edit\n");
  EXPECT_EQ(file_mode(m[1]), 0600);
  // These three contain the client code, which changes from acme to globex. a.env has no
  // placeholder, so its content is the same in both runs.
  for (const char* f : {"docker-compose.yml", "buildscript.json", "config/b.env"}) {
    EXPECT_TRUE(contains(r.out, "⚠️  " + work() + "/" + f + " differed")) << f;
  }
  EXPECT_FALSE(contains(r.out, "a.env differed"));
  // git's own report of the reset and pull comes in between.
  EXPECT_TRUE(contains(r.out, "📥 Pulling latest template from GitLab...\n   Location: " + index() + "\n\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "\n\n✅ Template updated successfully!\n📁 Location: ")) << r.out;
  // The existing working copy must be updated in place, not cloned again.
  EXPECT_FALSE(contains(r.out, "Cloning"));
  EXPECT_EQ(read_file(work() + "/nginx/default.conf"), "listen globex.globex.example.net;\n");
  EXPECT_EQ(file_mode(work() + "/nginx/default.conf"), 0644);
  EXPECT_EQ(read_file(m_tool.state_dir() + "/deployment/onboarding.json"),
            "{\n  \"client_code\": \"globex\",\n  \"base_domain\": \"globex.example.net\"\n}");
  // No temporary files are left beside the generated ones.
  for (const auto& dir : {work(), work() + "/nginx", work() + "/config", m_tool.state_dir() + "/deployment"}) {
    // The iterator does not return "." and "..", so a name starting with a dot is a real leftover
    // entry.
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
    }
  }
  // A third run with the same answers changes nothing, so keeps nothing more.
  auto same = m_tool.run({"deployment", "init"}, "globex\nglobex.example.net\n", work());
  ASSERT_EQ(same.exit_code, 0) << same.out;
  // The answers and the template are those of the previous run, so each generated file is
  // identical to the one on disk and needs no backup.
  EXPECT_FALSE(contains(same.out, "differed")) << same.out;
}

TEST_F(DeploymentInitE2e, EndOfInputAtAQuestionFails) {
  // Input ends at the first question, at the second, inside the second answer, and at a repeated
  // question after a refusal. The third case shows that a last line without a newline is not taken
  // as an answer, even though "example.org" would be valid.
  for (const char* input : {"", "acme\n", "acme\nexample.org", "acme corp\n"}) {
    auto r = m_tool.run({"deployment", "init"}, input, work());
    EXPECT_EQ(r.exit_code, 1) << input;
    // The message follows the unanswered question on its line.
    EXPECT_TRUE(r.out.ends_with("): ❌ Failed to initialize deployment: failed to read input: EOF\n")) << r.out;
    // Nothing may be recorded or generated until both answers are in, so a broken-off run leaves
    // no half-finished setup.
    EXPECT_FALSE(fs::exists(m_tool.state_dir() + "/deployment/onboarding.json")) << input;
    EXPECT_FALSE(fs::exists(work() + "/docker-compose.yml")) << input;
  }
}

TEST_F(DeploymentInitE2e, FailuresNameWhatWasBeingDone) {
  // A template repository that cannot be cloned.
  const std::string missing = m_dir / "no-such-repo.git";
  m_tool.set_env("TANDARU_DEPLOYMENT_REPO", missing);
  auto r = m_tool.run({"deployment", "init"}, "acme\nexample.org\n", work());
  EXPECT_EQ(r.exit_code, 1);
  // Only the last line is checked, because the clone messages come before it.
  EXPECT_EQ(last_line(r.out),
            "❌ Failed to initialize deployment: failed to clone repository. Make sure you have access to " + missing);

  // Templates missing from the working copy fail before the questions, and
  // nothing is written.
  struct Case {
    // The files the template repository is made of. The first case stops at the nginx template;
    // the second has all three templates and so gets as far as the missing env_template folder.
    std::map<std::string, std::string> files;
    std::string want;
  } cases[] = {
      {{{"technical_template/docker-compose.yml", "x\n"}},
       "failed to read nginx template: open " + index() +
           "/technical_template/nginx-keycloak.conf: No such file or directory"},
      {{{"technical_template/docker-compose.yml", "x\n"},
        {"technical_template/nginx-keycloak.conf", "x\n"},
        {"technical_template/buildscript.json", "{}\n"}},
       "failed to read env_template directory: open " + index() + "/env_template: No such file or directory"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter gives each case a remote of its own: partial0, then partial1.
    std::string partial = m_git.make_remote("partial" + std::to_string(n++), c.files);
    m_tool.set_env("TANDARU_DEPLOYMENT_REPO", partial);
    // Without this the tool would find the previous case's working copy and update it instead of
    // cloning the new remote. A folder that does not exist is no error here.
    std::filesystem::remove_all(index());
    r = m_tool.run({"deployment", "init"}, "acme\nexample.org\n", work());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(last_line(r.out), "❌ Failed to initialize deployment: " + c.want);
    // "Masukan" begins both questions, so its absence shows that the templates are read before the
    // operator is asked anything.
    EXPECT_FALSE(contains(r.out, "Masukan")) << r.out;
    EXPECT_FALSE(fs::exists(work() + "/docker-compose.yml"));
  }

  // Without git on the search path nothing is touched.
  m_tool.set_env("PATH", m_dir / "empty-bin");
  r = m_tool.run({"deployment", "init"}, "acme\nexample.org\n", work());
  EXPECT_EQ(r.exit_code, 1);
  // The whole output is this one line, so the check for git comes before the notice about
  // repository access.
  EXPECT_EQ(r.out, "❌ Failed to initialize deployment: git is required but not installed\n");
}

TEST_F(DeploymentInitE2e, HelpNamesTheConfiguredRepository) {
  // The URL carries a user, a port and a path so that the last part of the note can show that only
  // the host, git.example.test, is taken from it.
  m_tool.set_env("TANDARU_DEPLOYMENT_REPO", "ssh://git@git.example.test:2229/tandaru/on-premises/index.git");
  auto r = m_tool.run({"deployment", "init", "--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(contains(r.out,
                       "The generated files will be placed in the current folder; an existing file that differs "
                       "is kept as\n<name>.backup-<YYYYMMDD-HHMMSS> beside it\n\n"
                       "Note: You must have access to ssh://git@git.example.test:2229/tandaru/on-premises/index.git\n"
                       "Make sure you have configured SSH key for git.example.test\n\nUsage:\n"))
      << r.out;
}

// ---- build ------------------------------------------------------------------

class DeploymentBuildE2e : public DeploymentE2e {
 protected:
  // branch.txt differs between main and develop, so a checked-out project reveals which branch it
  // came from. The api project keeps its Dockerfile in a subfolder to cover a dockerfile_path with
  // a folder in it.
  DeploymentBuildE2e() {
    m_web = m_git.make_remote("web", {{"Dockerfile", "FROM scratch\n"}, {"branch.txt", "main\n"}});
    // Keeps the commit id of develop's head, which the pushed tag must later point to.
    m_web_develop = m_git.commit_to(m_web, "develop", {{"branch.txt", "develop\n"}});
    m_api = m_git.make_remote("api", {{"docker/Dockerfile", "FROM scratch\n"}});
  }

  // Two targets: web on branch develop with git tagging, api on the default
  // branch without.
  void write_config(const std::string& extra_target = "") {
    // extra_target is pasted as raw JSON in front of the other entries, so it must bring its own
    // trailing comma; it then becomes index 0. Both build scripts write their current directory to
    // built.txt, which lets a test see where they ran.
    write_file(work() + "/build.json", R"({
      "client_name": "acme",
      "image_docker_repository": "reg.test/onprem",
      "builds": [)" + extra_target + R"(
        {"project_path": "projects/web", "repository_url": ")" +
                                           m_web + R"(", "image_suffix": "web",
         "build_script": "echo \"$PWD\" > built.txt", "env_path": "config/web.env",
         "dockerfile_path": "Dockerfile", "branch": "develop", "git_tag": true},
        {"project_path": "projects/api", "repository_url": ")" +
                                           m_api + R"(", "image_suffix": "api",
         "build_script": "echo \"$PWD\" > built.txt", "dockerfile_path": "docker/Dockerfile"}
      ]})");
  }

  // Builds the expected version from the current local time and a counter, for example the base
  // followed by ".1" for n = 1. The base comes from the program's own version_base, so these tests
  // check the counter and where the version is used, not the format of the base.
  static std::string version(int n) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return deployment::version_base(tm) + "." + std::to_string(n);
  }

  // Lists the calls expected for one target in the form docker_calls() returns: build, tag as
  // latest, then the two pushes. A pushed target therefore takes four entries and an unpushed one
  // two, and the index arithmetic in the tests relies on this.
  std::vector<std::string> image_calls(const std::string& suffix, const std::string& tag, const std::string& project,
                                       const std::string& dockerfile, bool push) {
    // The repository and client name must match those in write_config().
    const std::string image = "reg.test/onprem/" + suffix + "-acme";
    const std::string at = " @ " + work() + "/" + project;
    std::vector<std::string> calls = {"build -t " + image + ":" + tag + " -f " + dockerfile + " ." + at,
                                      "tag " + image + ":" + tag + " " + image + ":latest" + at};
    if (push) {
      calls.push_back("push " + image + ":" + tag + at);
      calls.push_back("push " + image + ":latest" + at);
    }
    return calls;
  }

  std::string m_web, m_web_develop, m_api;
};

TEST_F(DeploymentBuildE2e, BuildsTagsAndPushesEveryTargetInOrder) {
  write_config();
  auto r = m_tool.run({"deployment", "build", "build.json"}, "", work());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string rule(37, '=');
  // rfind with position 0 can only match at the very start, so this checks how the output begins
  // without fixing what git and the build steps print later.
  EXPECT_EQ(r.out.rfind("Client Name : acme\nImage Repo  : reg.test/onprem\nSkip Push   : false\nBuild Count : 2\n\n" +
                            rule + "\n🚀 Build index: 0\n📁 Project: projects/web\n🔗 Repository: " + m_web +
                            "\n🌿 Branch: develop\n" + rule + "\n📥 Cloning repository with branch 'develop'...\n",
                        0),
            0u)
      << r.out;
  EXPECT_TRUE(contains(r.out, "🌿 Branch: default\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "Image Tag    : reg.test/onprem/web-acme:" + version(1) +
                                  "\nImage Latest : reg.test/onprem/web-acme:latest\n"
                                  "Running build command:\n  echo \"$PWD\" > built.txt\n"));
  EXPECT_TRUE(
      contains(r.out, "✅ Done:\n - reg.test/onprem/api-acme:" + version(1) + "\n - reg.test/onprem/api-acme:latest\n"));
  EXPECT_TRUE(contains(r.out, "✅ Git tag '" + version(1) + "' pushed to remote successfully\n"));
  EXPECT_TRUE(r.out.ends_with("\n" + rule + "\n🎉 All builds completed successfully\n" + rule + "\n")) << r.out;

  // Web's four calls come before api's four: a target is built and pushed completely before the
  // next one starts.
  auto want = image_calls("web", version(1), "projects/web", "Dockerfile", true);
  auto api = image_calls("api", version(1), "projects/api", "docker/Dockerfile", true);
  want.insert(want.end(), api.begin(), api.end());
  EXPECT_EQ(docker_calls(), want);
  // The build script ran inside each project.
  EXPECT_EQ(read_file(work() + "/projects/web/built.txt"), work() + "/projects/web\n");
  EXPECT_EQ(read_file(work() + "/projects/api/built.txt"), work() + "/projects/api\n");

  // web's commit is tagged (annotated) on its remote; api has no git_tag.
  EXPECT_EQ(tags_of(m_web), version(1) + "\n");
  // An annotated tag is an object of its own and reports "tag"; a lightweight one would report
  // "commit".
  EXPECT_EQ(m_git.git({"cat-file", "-t", "refs/tags/" + version(1)}, m_web), "tag\n");
  // ^{commit} follows the tag object to the commit it marks; the bare name would give the id of
  // the tag object.
  EXPECT_EQ(m_git.git({"rev-parse", version(1) + "^{commit}"}, m_web), m_web_develop + "\n");
  EXPECT_EQ(tags_of(m_api), "");

  // A second run: web's version moves on past its pushed tag, api's does not.
  auto again = m_tool.run({"deployment", "build", "build.json"}, "", work());
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  // The project folder of the first run is still there, so the tool switches branch in it rather
  // than cloning again.
  EXPECT_TRUE(contains(again.out, "✅ Switched to existing branch 'develop'\n")) << again.out;
  auto calls = docker_calls();
  // Two runs of two targets with four calls each. The second run starts at entry 8 with web's
  // build, and api's build is entry 12.
  ASSERT_EQ(calls.size(), 16u);
  EXPECT_EQ(calls[8], image_calls("web", version(2), "projects/web", "Dockerfile", true)[0]);
  // The counter moves past tags found in the project's repository. Api never gets one, so it
  // builds under the same version again.
  EXPECT_EQ(calls[12], image_calls("api", version(1), "projects/api", "docker/Dockerfile", true)[0]);
  EXPECT_EQ(tags_of(m_web), version(1) + "\n" + version(2) + "\n");
}

TEST_F(DeploymentBuildE2e, SkipPushAndSuffixFilter) {
  write_config();
  auto r = m_tool.run({"deployment", "build", "build.json", "--skip-push", "--suffix", "web"}, "", work());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The count is that of the configured targets; the suffix filter does not reduce it.
  EXPECT_TRUE(contains(r.out, "Skip Push   : true\nBuild Count : 2\nSelected    : web\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "⏭️  Skipping docker push (skip_push=true)\n✅ Done:\n"));
  EXPECT_TRUE(contains(r.out, "⏭️  Skipping api (not matching filter)\n"));
  EXPECT_EQ(docker_calls(), image_calls("web", version(1), "projects/web", "Dockerfile", false));
  // A target that is filtered out is not even cloned.
  EXPECT_FALSE(fs::exists(work() + "/projects/api"));
  // Source tags do not depend on pushing images.
  EXPECT_EQ(tags_of(m_web), version(1) + "\n");
}

TEST_F(DeploymentBuildE2e, EmptySuffixStopsTheRunEvenWhenFilteredOut) {
  // Becomes index 0, ahead of web. Its empty suffix does not match the filter, yet the run must
  // still stop, so the check has to come before filtering.
  write_config(R"({"project_path": "x", "image_suffix": ""},)");
  auto r = m_tool.run({"deployment", "build", "build.json", "--suffix", "web"}, "", work());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(last_line(r.out), "❌ Build failed: image_suffix is required (index 0)");
  EXPECT_TRUE(docker_calls().empty());
}

TEST_F(DeploymentBuildE2e, FromTagAndNewTag) {
  // The tagged commit is followed by another one on main, so "release" in branch.txt can only come
  // from checking out rel-1 and not from the head of the branch.
  std::string tagged = m_git.commit_to(m_web, "main", {{"branch.txt", "release\n"}}, "rel-1");
  m_git.commit_to(m_web, "main", {{"branch.txt", "after release\n"}});
  write_config();

  // Alone, --fromtag builds the tagged commit under a generated version and
  // makes no git tag.
  auto r = m_tool.run({"deployment", "build", "build.json", "--suffix", "web", "--fromtag", "rel-1"}, "", work());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "From Tag    : rel-1 (all builds will checkout this tag)\n"));
  // The target is configured with branch develop, but a given source tag takes precedence and the
  // clone uses the default branch.
  EXPECT_TRUE(contains(
      r.out, "🏷️  From Tag: rel-1\n" + std::string(37, '=') + "\n📥 Cloning repository (default branch)...\n"));
  EXPECT_TRUE(contains(r.out, "✅ Checked out tag 'rel-1'\n"));
  EXPECT_TRUE(contains(r.out, "⏭️  Skipping git tagging (using existing tag 'rel-1')\n"));
  EXPECT_EQ(read_file(work() + "/projects/web/branch.txt"), "release\n");
  EXPECT_EQ(docker_calls(), image_calls("web", version(1), "projects/web", "Dockerfile", true));
  // No tag is added although the target has git_tag set, because a run with only --fromtag reuses
  // the existing one.
  EXPECT_EQ(tags_of(m_web), "rel-1\n");

  // With --newtag the images and a new annotated tag on that commit use it.
  r = m_tool.run({"deployment", "build", "build.json", "--suffix", "web", "--fromtag", "rel-1", "--newtag", "rel-2"},
                 "", work());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "New Tag     : rel-2 (docker image + git tag will use this)\n"));
  EXPECT_TRUE(contains(r.out, "🆕 New Tag: rel-2\n"));
  auto calls = docker_calls();
  // Four calls from the run before and four from this one; the comparison below takes the last
  // four.
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 4, calls.end()),
            image_calls("web", "rel-2", "projects/web", "Dockerfile", true));
  EXPECT_EQ(tags_of(m_web), "rel-1\nrel-2\n");
  // The new tag must mark the commit of rel-1, not the later head of main.
  EXPECT_EQ(m_git.git({"rev-parse", "rel-2^{commit}"}, m_web), tagged + "\n");

  // The same new tag again: tagging fails, which is only a warning.
  r = m_tool.run({"deployment", "build", "build.json", "--suffix", "web", "--fromtag", "rel-1", "--newtag", "rel-2"},
                 "", work());
  // Rel-2 already exists, so git refuses to create it. By then the images are built and pushed, so
  // the run still counts as a success.
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "⚠️  Git tagging failed: failed to create git tag: exit status 128\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "🎉 All builds completed successfully\n"));
}

TEST_F(DeploymentBuildE2e, FailingStepStopsTheRun) {
  // rules is the stub's rule for the case, or empty for none. docker_calls is the number of calls
  // recorded up to and including the failing one: with build, tag, push, push, a failing tag gives
  // 2 and a failing second push gives 4.
  struct Case {
    const char* name;
    std::string rules;
    std::string script = "true";
    std::string dockerfile = "Dockerfile";
    std::string error;
    size_t docker_calls = 0;
  } cases[] = {
      {"build script", "", "exit 3", "Dockerfile", "build script failed: exit status 3", 0},
      {"no Dockerfile", "", "true", "Dockerfile.missing", "Dockerfile not found: Dockerfile.missing", 0},
      {"docker build", R"({"program": "docker", "args_prefix": ["build"], "exit": 1})", "true", "Dockerfile",
       "docker build failed: exit status 1", 1},
      {"docker tag", R"({"program": "docker", "args_prefix": ["tag"], "exit": 2})", "true", "Dockerfile",
       "docker tag failed: exit status 2", 2},
      {"first push", R"({"program": "docker", "args_prefix": ["push"], "exit": 1})", "true", "Dockerfile",
       "docker push failed: exit status 1", 3},
      {"second push", R"({"program": "docker", "args_prefix": ["push"], "nth": 2, "exit": 1})", "true", "Dockerfile",
       "docker push failed: exit status 1", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(work());
    // Calls would otherwise add up over the cases and spoil the counts. Removing a log that does
    // not exist is no error, as after a case that never reached docker.
    std::filesystem::remove(m_dir / "stub.log");
    std::filesystem::create_directories(work());
    // An empty rule leaves a valid, empty list.
    stub_rules(R"({"rules": [)" + c.rules + "]}");
    // The failing target comes first; the second must stay untouched.
    write_file(work() + "/build.json", R"({"client_name": "acme", "image_docker_repository": "reg.test/onprem",
      "builds": [
        {"project_path": "web", "repository_url": ")" +
                                           m_web + R"(", "image_suffix": "web", "git_tag": true,
         "build_script": ")" + c.script + R"(", "dockerfile_path": ")" +
                                           c.dockerfile + R"("},
        {"project_path": "api", "repository_url": ")" +
                                           m_api + R"(", "image_suffix": "api",
         "build_script": "true", "dockerfile_path": "docker/Dockerfile"}]})");
    auto r = m_tool.run({"deployment", "build", "build.json"}, "", work());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(last_line(r.out), "❌ Build failed: " + c.error);
    EXPECT_EQ(docker_calls().size(), c.docker_calls);
    EXPECT_FALSE(fs::exists(work() + "/api"));
    // The target asks for a git tag, but tagging comes after the last push, so a failure in any
    // earlier step leaves the remote untagged.
    EXPECT_EQ(tags_of(m_web), "");
  }
}

TEST_F(DeploymentBuildE2e, ConfigurationAndProgramChecks) {
  // The cases follow the order of the checks. The last one also lacks a build_script, yet it
  // reports git's status 128: the project is cloned before its script is checked. That is why the
  // "no script" case needs a repository that really exists, and why the last case uses a different
  // project_path.
  struct Case {
    const char* name;
    std::string config;  // empty: no file
    std::string error;
  } cases[] = {
      {"missing file", "", "config file not found: build.json"},
      {"not json", "{\"client_name\": ", "failed to parse config file: "},
      {"no client", R"({"image_docker_repository": "r", "builds": []})", "client_name is required"},
      {"no repository", R"({"client_name": "acme", "builds": []})", "image_docker_repository is required"},
      {"no script",
       R"({"client_name": "acme", "image_docker_repository": "r", "builds": [
         {"project_path": "web", "repository_url": ")" +
           m_web + R"(", "image_suffix": "web"}]})",
       "build_script is required"},
      {"bad project",
       R"({"client_name": "acme", "image_docker_repository": "r", "builds": [
         {"project_path": "bad", "repository_url": ")" +
           m_dir / "nothing.git" + R"(", "image_suffix": "web"}]})",
       "exit status 128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's file, so that a case with an empty config really runs without
    // one.
    std::filesystem::remove(work() + "/build.json");
    if (!c.config.empty()) write_file(work() + "/build.json", c.config);
    auto r = m_tool.run({"deployment", "build", "build.json"}, "", work());
    EXPECT_EQ(r.exit_code, 1);
    // Compares only the beginning, since the JSON parser's own message follows the text given for
    // the "not json" case.
    EXPECT_EQ(last_line(r.out).rfind("❌ Build failed: " + c.error, 0), 0u) << r.out;
    EXPECT_TRUE(docker_calls().empty());
  }

  // A valid configuration, so that the two runs below can only fail on the missing programs.
  write_config();
  m_tool.set_env("PATH", m_dir / "empty-bin");
  auto r = m_tool.run({"deployment", "build", "build.json"}, "", work());
  EXPECT_EQ(r.out, "❌ Build failed: git is required but not installed\n");
  // Git is found this time, which lets the run get past the first check and on to the one for
  // docker.
  m_tool.set_env("PATH", git_only_path(m_dir));
  r = m_tool.run({"deployment", "build", "build.json"}, "", work());
  EXPECT_EQ(r.out, "❌ Build failed: docker is required but not installed\n");
  EXPECT_EQ(r.exit_code, 1);
}

}  // namespace
}  // namespace tandaru::test
