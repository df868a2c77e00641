/*
 * Carries out two jobs: init fills the current folder with client files made from a template
 * repository, and build turns the configured Git projects into tagged Docker images. m_cwd plays
 * the part of the working folder: change_dir moves it, resolve applies it to relative paths and
 * run_command starts child programs in it. build validates the configuration and then calls
 * build_target in list order, which updates the working copy, enters it, builds, tags and pushes,
 * and returns to the starting folder. A failed step ends the job, except where the code prints a
 * warning and goes on.
 */
#include "deployment/deployment_manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <tuple>

#include "base/docker.hpp"
#include "base/fs.hpp"
#include "base/term.hpp"
#include "base/text.hpp"
#include "deployment/onboarding.hpp"
#include "deployment/version_tag.hpp"

namespace tandaru::deployment {

namespace {

// Puts the manager's working folder back when a repository step ends.
class CwdRestore {
 public:
  // Keeps a reference to the live string and a copy of its value, so the destructor undoes
  // change_dir on every way out of the scope, early error returns included.
  explicit CwdRestore(std::string& cwd) : m_cwd(cwd), m_saved(cwd) {}
  ~CwdRestore() { m_cwd = m_saved; }
  CwdRestore(const CwdRestore&) = delete;
  CwdRestore& operator=(const CwdRestore&) = delete;

 private:
  std::string& m_cwd;
  std::string m_saved;
};

// The parentheses matter: braces would make a string of two characters, the one with code 37 and
// "=".
const std::string kBuildRule(37, '=');

// An empty path counts as missing. Any type of entry counts as present, so a .git that is a file
// is accepted like a .git folder.
bool path_exists(const std::string& path) {
  return !path.empty() && fs::stat_path(path).type != fs::FileType::kMissing;
}

// The plain (non-folder) entries of a folder in name order.
Result<std::vector<std::string>> list_files(const std::string& dir) {
  auto entries = fs::list_dir(dir);
  if (!entries) return entries.error();
  std::vector<std::string> names;
  for (auto& e : *entries) {
    if (fs::stat_path(fs::join(dir, e.name), fs::Follow::kNo).type == fs::FileType::kDir) continue;
    names.push_back(std::move(e.name));
  }
  // A folder listing comes in no fixed order; sorting keeps the order of reading, writing and
  // messages the same from run to run.
  std::sort(names.begin(), names.end());
  return names;
}

// The default clock when Options brings none. localtime_r fills the local tm instead of a buffer
// shared by the whole process.
std::tm local_time_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

// "YYYYMMDD-HHMMSS" of a local time.
std::string backup_stamp(const std::tm& tm) {
  // tm_year counts from 1900 and tm_mon from 0, so a tm_year of 100 prints as 2000 and a tm_mon of
  // 0 as 01. The zero padding makes the stamps of one file sort by time.
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Before `path` is replaced by `content`: when it exists with other content,
// copies it (with its mode) to "<path>.backup-<stamp>" (or a free "-N"
// variant) and returns that name; empty when nothing needed keeping.
Result<std::string> keep_previous_version(const std::string& path, const std::string& content,
                                          const std::string& stamp) {
  if (!fs::exists(path)) return std::string();
  auto old = fs::read_file(path);
  if (!old) return old.error();
  // Equal content needs no copy, so running init again with the same answers and templates does
  // not pile up backups.
  if (*old == content) return std::string();
  std::string backup = path + ".backup-" + stamp;
  // The stamp is exact to the second only. If the name is already taken, "-1" is tried, then "-2"
  // and so on, so an earlier backup is not overwritten.
  for (int n = 1; fs::exists(backup); ++n) backup = fmt::format("{}.backup-{}-{}", path, stamp, n);
  if (auto st = fs::write_atomic(backup, *old, fs::mode_or(path, 0644)); !st) return st.error();
  return backup;
}

}  // namespace

// Members are initialised in the order of their declaration, so m_opt has to be declared before
// m_out and m_reader, whose initialisers read it. A null stream in the options falls back to
// std::cout or std::cin. Given streams are not owned and have to outlive the manager.
DeploymentManager::DeploymentManager(Options options)
    : m_opt(std::move(options)),
      m_out(m_opt.out != nullptr ? m_opt.out : &std::cout),
      m_reader(m_opt.in != nullptr ? *m_opt.in : std::cin) {
  if (!m_opt.runner) m_opt.runner = std::make_shared<SystemProcessRunner>(m_opt.env);
  if (!m_opt.local_now) m_opt.local_now = local_time_now;
  m_cwd = m_opt.cwd;
  if (m_cwd.empty()) {
    // This form of current_path reports failure through ec instead of throwing. m_cwd then stays
    // empty, and start_dir turns that into an error when a job needs the folder.
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) m_cwd = fs::from_path(cwd);
  }
}

// cwd and local_now are not set here; the constructor fills them in when they are empty.
DeploymentManager DeploymentManager::from_context(AppContext& ctx) {
  Options o;
  o.env = ctx.env;
  o.runner = ctx.runner;
  o.out = ctx.out;
  o.in = ctx.in;
  o.template_repository_url = ctx.settings.get("deployment_repo");
  return DeploymentManager(std::move(o));
}

// The place where an unknown working folder becomes an error; init and build both ask here before
// they rely on it.
Result<std::string> DeploymentManager::start_dir() {
  if (m_cwd.empty()) return fail("getwd: the current folder cannot be determined");
  return m_cwd;
}

// With m_cwd "/work", "api" becomes "/work/api" and "/srv/api" stays as it is. An empty path stays
// empty, which path_exists then treats as missing.
std::string DeploymentManager::resolve(const std::string& path) const {
  if (path.empty() || fs::is_absolute(path) || m_cwd.empty()) return path;
  return fs::join(m_cwd, path);
}

// Does for m_cwd what chdir does for a process: the target has to exist, be a folder and be
// enterable. m_cwd is assigned after the last check, so a failure leaves the old folder in force.
// The errors name the path as it was given, not the resolved one.
Status DeploymentManager::change_dir(const std::string& path) {
  std::string target = resolve(path);
  fs::FileInfo info = target.empty() ? fs::FileInfo{} : fs::stat_path(target);
  if (info.type == fs::FileType::kMissing) {
    // errno is saved at once, before another call can overwrite it. An empty path was never looked
    // up, so its code is set by hand.
    int err = target.empty() ? ENOENT : errno;
    return errno_error("chdir", path, err);
  }
  if (info.type != fs::FileType::kDir) return errno_error("chdir", path, ENOTDIR);
  if (int err = fs::can_enter(target); err != 0) return errno_error("chdir", path, err);
  // Works on the text alone: "/work/a/../b" becomes "/work/b" without a look at the disk.
  std::string normal = fs::from_path(fs::to_path(target).lexically_normal());
  // Normalising keeps a separator at the end, so "/work/b/" is cut to "/work/b" here. The size and
  // dir_name tests spare a root, which would lose its meaning without its separator.
  if (normal.size() > 1 && fs::is_separator(normal.back()) && fs::dir_name(normal) != normal) normal.pop_back();
  m_cwd = normal;
  return {};
}

// The flush keeps the order of the output: a child writing to the same terminal could otherwise
// appear ahead of heading lines still held in the buffer. The child starts in m_cwd, so relative
// arguments are resolved there.
Status DeploymentManager::run_command(const std::string& program, const std::vector<std::string>& args) {
  m_out->flush();
  return docker::run_attached(*m_opt.runner, m_cwd, program, args);
}

// ---- init ------------------------------------------------------------------

Result<std::string> DeploymentManager::read_answer(const std::string& prompt,
                                                   std::optional<std::string> (*check)(const std::string&)) {
  // Repeats until check accepts the answer or the input ends. check returns the message to show
  // for a refused answer and nullopt for a good one.
  for (;;) {
    *m_out << prompt;
    m_out->flush();
    // A line is complete only with its line feed; input that ends first is
    // the end of input, even after a partial answer.
    auto line = m_reader.read_line();
    if (!line) return fail("failed to read input: " + line.error().message());
    // Ending here is what stops the loop when the input is closed; asking again would fail in the
    // same way each time.
    if (line->eof) return fail("failed to read input: EOF");
    // Trimmed before the check, so spaces around an answer neither get it refused nor end up in
    // the files.
    std::string answer = text::trim_space(line->text);
    if (auto message = check(answer)) {
      *m_out << *message << "\n";
      continue;
    }
    return answer;
  }
}

Status DeploymentManager::init() {
  std::ostream& out = *m_out;
  // Checked ahead of everything else, so a machine without git gets a plain message and no new
  // folders.
  if (!find_program("git", m_opt.env)) return fail("git is required but not installed");
  auto home = m_opt.env.home_dir();
  if (!home) return fail("failed to get home directory: " + Env::home_unknown_reason());
  const std::string state_dir = *home + "/.tandaru/deployment";
  if (auto st = fs::make_dirs(state_dir, 0755); !st) {
    return fail("failed to create directory: " + st.error().message());
  }
  const std::string index = state_dir + "/index";
  const std::string& url = m_opt.template_repository_url;

  out << "⚠️  Note: You must have access to this repository.\n";
  out << "   Make sure you have configured SSH key for " << repository_host(url) << "\n\n";

  // The .git entry decides between a first clone and an update. An index folder that has files but
  // no .git takes the clone path, and git refuses to clone into a folder that is not empty.
  if (!path_exists(index + "/.git")) {
    out << "📥 Cloning template from GitLab...\n";
    out << fmt::format("   Repository: {}\n", url);
    out << fmt::format("   Target: {}\n\n", index);
    if (!run_command("git", {"clone", url, index})) {
      return fail("failed to clone repository. Make sure you have access to " + url);
    }
    out << "\n✅ Template cloned successfully!\n";
  } else {
    out << "📥 Pulling latest template from GitLab...\n";
    out << fmt::format("   Location: {}\n\n", index);
    // Local edits in the working copy are discarded before every pull.
    if (auto st = run_command("git", {"-C", index, "reset", "--hard"}); !st) {
      return fail("failed to reset repository: " + st.error().message());
    }
    // -C points git at the template copy while m_cwd stays the folder the files will be written
    // to.
    if (!run_command("git", {"-C", index, "pull"})) {
      return fail("failed to pull repository. Make sure you have access to " + url);
    }
    out << "\n✅ Template updated successfully!\n";
  }

  out << fmt::format("📁 Location: {}\n\n", index);

  // Every template is read before the questions, so a broken working copy
  // fails before the operator has typed anything.
  struct Template {
    std::string target;  // relative to the current folder
    std::string text;
    std::string write_what;
    const char* done;  // the progress word
  };
  // The order is relied on below: the three fixed files take indexes 0 to 2 and the env files
  // follow from index 3. A fourth fixed file means changing both writing loops.
  std::vector<Template> templates;
  for (auto [from, to, read_what, write_what] :
       {std::tuple{"technical_template/docker-compose.yml", "docker-compose.yml", "docker-compose template",
                   "docker-compose.yml"},
        std::tuple{"technical_template/nginx-keycloak.conf", "nginx/default.conf", "nginx template", "nginx config"},
        std::tuple{"technical_template/buildscript.json", "buildscript.json", "buildscript template",
                   "buildscript.json"}}) {
    auto text = fs::read_file(fs::join(index, from));
    if (!text) return fail(fmt::format("failed to read {}: {}", read_what, text.error().message()));
    templates.push_back({to, std::move(*text), write_what, "Generated"});
  }
  const std::string env_dir = fs::join(index, "env_template");
  // The names come from the template folder itself, so an env file added to the repository is
  // picked up without a change here.
  auto names = list_files(env_dir);
  if (!names) return fail("failed to read env_template directory: " + names.error().message());
  for (const auto& name : *names) {
    auto text = fs::read_file(fs::join(env_dir, name));
    if (!text) return fail("failed to read " + name + ": " + text.error().message());
    templates.push_back({"config/" + name, std::move(*text), name, "Copied"});
  }

  out << "🚀 Tandaru On-Premises Configuration\n" << std::string(38, '=') << "\n\n";

  // Both answers are accepted before anything is written to the current folder, so input that ends
  // early leaves that folder as it was.
  auto client_code = read_answer("Masukan kode client (tidak boleh ada spasi): ", check_client_code);
  if (!client_code) return client_code.error();
  auto base_domain = read_answer("Masukan base domain (contoh: example.com): ", check_base_domain);
  if (!base_domain) return base_domain.error();
  out << "\n";

  auto cwd = start_dir();
  if (!cwd) return fail("failed to get current directory: " + cwd.error().message());
  if (auto st = fs::make_dirs(*cwd, 0755); !st) {
    return fail("failed to create output directory: " + st.error().message());
  }
  if (auto st = fs::make_dirs(fs::join(*cwd, "nginx"), 0755); !st) {
    return fail("failed to create nginx directory: " + st.error().message());
  }

  // Taken once, so all backups of one run carry the same stamp even if the writing goes on into
  // the next second.
  const std::string stamp = backup_stamp(m_opt.local_now());
  // Writes one template in a fixed order: fill in the answers, keep a differing old file, then
  // replace it. If the backup cannot be made the function returns before the write, so the old
  // content is still in place. The filled text is what gets compared, so a changed answer alone
  // also leads to a backup.
  auto generate = [&](const Template& t) -> Status {
    std::string target = fs::join(*cwd, t.target);
    std::string content = fill_placeholders(t.text, *client_code, *base_domain);
    auto backup = keep_previous_version(target, content, stamp);
    if (!backup) return fail("failed to write " + t.write_what + ": " + backup.error().message());
    if (!backup->empty())
      out << fmt::format("⚠️  {} differed - the previous version is kept as {}\n", target, *backup);
    if (auto st = fs::write_atomic(target, content, 0644); !st) {
      return fail("failed to write " + t.write_what + ": " + st.error().message());
    }
    out << fmt::format("✅ {}: {}\n", t.done, target);
    return {};
  };
  // These three need only the current folder and nginx, which exist by now; the env files wait
  // until config has been created.
  for (size_t i = 0; i < 3; ++i) {
    if (auto st = generate(templates[i]); !st) return st;
  }

  const std::string builds_dir = fs::join(*cwd, "builds");
  if (auto st = fs::make_dirs(builds_dir, 0755); !st) {
    return fail("failed to create builds directory: " + st.error().message());
  }
  out << fmt::format("✅ Created: {}\n", builds_dir);
  const std::string config_dir = fs::join(*cwd, "config");
  if (auto st = fs::make_dirs(config_dir, 0755); !st) {
    return fail("failed to create config directory: " + st.error().message());
  }
  for (size_t i = 3; i < templates.size(); ++i) {
    if (auto st = generate(templates[i]); !st) return st;
  }

  // Written after all the files, so the answers are recorded only when the whole set was
  // generated.
  if (auto st = fs::write_atomic(state_dir + "/onboarding.json", onboarding_json(*client_code, *base_domain), 0644);
      !st) {
    return fail("failed to save config: " + st.error().message());
  }

  const std::string& d = *base_domain;
  out << "\n✅ Initialization complete!\n\n";
  out << "📋 Konfigurasi:\n";
  out << fmt::format("   Client Code : {}\n", *client_code);
  out << fmt::format("   Base Domain : {}\n\n", d);
  out << "🌐 Domain yang akan digunakan:\n";
  out << fmt::format("   Studio     : studio-{}\n", d);
  out << fmt::format("   App        : app-{}\n", d);
  out << fmt::format("   Compro     : compro-{}\n", d);
  out << fmt::format("   Simulation : simulation-{}\n", d);
  out << fmt::format("   Camunda    : camunda-{}\n\n", d);
  out << "📁 Generated structure:\n"
         "   ./docker-compose.yml\n"
         "   ./buildscript.json\n"
         "   ./nginx/default.conf\n"
         "   ./builds/\n"
         "   ./config/ (env files)\n\n"
         "Next steps:\n"
         "  1. Review and customize the generated files\n"
         "  2. Run 'tandaru deployment build buildscript.json' to build images\n"
         "  3. Run 'docker-compose up -d' to start services\n";
  return {};
}

// ---- build -----------------------------------------------------------------

Status DeploymentManager::build(const BuildRequest& req) {
  std::ostream& out = *m_out;
  // Everything up to the summary is a check made before any repository is touched: the config
  // file, the two programs, the JSON and the two required names. Fields of single builds are
  // checked later, in build_target.
  if (req.config_path.empty()) return fail("config file is required");
  {
    // Only a path that does not exist is reported here. Other causes, such as a denied permission,
    // go on to read_file, whose error carries the reason.
    if (fs::stat_path(resolve(req.config_path)).type == fs::FileType::kMissing &&
        (errno == ENOENT || errno == ENOTDIR)) {
      return fail("config file not found: " + req.config_path);
    }
  }
  for (const char* program : {"git", "docker"}) {
    if (!find_program(program, m_opt.env)) return fail(fmt::format("{} is required but not installed", program));
  }
  auto text = fs::read_file(resolve(req.config_path));
  if (!text) return fail("failed to read config file: " + text.error().message());
  auto config = parse_build_config(*text);
  if (!config) return fail("failed to parse config file: " + config.error().message());
  if (config->client_name.empty()) return fail("client_name is required");
  if (config->image_docker_repository.empty()) return fail("image_docker_repository is required");

  out << fmt::format("Client Name : {}\n", config->client_name);
  out << fmt::format("Image Repo  : {}\n", config->image_docker_repository);
  out << fmt::format("Skip Push   : {}\n", req.skip_push);
  out << fmt::format("Build Count : {}\n", config->builds.size());
  if (!req.suffix.empty()) out << fmt::format("Selected    : {}\n", req.suffix);
  if (!req.from_tag.empty()) out << fmt::format("From Tag    : {} (all builds will checkout this tag)\n", req.from_tag);
  if (!req.new_tag.empty()) {
    out << fmt::format("New Tag     : {} (docker image + git tag will use this)\n", req.new_tag);
  }

  // Taken before the first target moves m_cwd; build_target goes back to it, so all relative
  // project paths start from the same folder.
  auto start = start_dir();
  if (!start) return fail("failed to get current directory: " + start.error().message());

  // Targets run one after another in file order. The first failure ends the run: later targets are
  // not built, and what earlier ones pushed stays pushed.
  for (size_t i = 0; i < config->builds.size(); ++i) {
    if (auto st = build_target(*config, config->builds[i], i, req, *start); !st) return st;
  }

  out << "\n" << kBuildRule << "\n🎉 All builds completed successfully\n" << kBuildRule << "\n";
  return {};
}

Status DeploymentManager::build_target(const BuildConfig& config, const BuildTarget& target, size_t index,
                                       const BuildRequest& req, const std::string& start) {
  std::ostream& out = *m_out;
  // Tested ahead of the filter, so an entry without a suffix ends the run even when another one
  // was selected.
  if (target.image_suffix.empty()) return fail(fmt::format("image_suffix is required (index {})", index));
  // The filter needs an exact match: "api" selects "api" but not "api-v2". A skipped target counts
  // as success, so the loop in build goes on.
  if (!req.suffix.empty() && req.suffix != target.image_suffix) {
    out << fmt::format("⏭️  Skipping {} (not matching filter)\n", target.image_suffix);
    return {};
  }

  out << "\n" << kBuildRule << "\n";
  out << fmt::format("🚀 Build index: {}\n", index);
  out << fmt::format("📁 Project: {}\n", target.project_path);
  out << fmt::format("🔗 Repository: {}\n", target.repository_url);
  if (req.from_tag.empty()) {
    out << fmt::format("🌿 Branch: {}\n", target.branch.empty() ? "default" : target.branch);
  } else {
    out << fmt::format("🏷️  From Tag: {}\n", req.from_tag);
  }
  if (!req.new_tag.empty()) out << fmt::format("🆕 New Tag: {}\n", req.new_tag);
  out << kBuildRule << "\n";

  // A from_tag takes the place of the configured branch for every target that is built;
  // target.branch is then not used.
  Status updated = req.from_tag.empty()
                       ? clone_or_pull_with_branch(target.project_path, target.repository_url, target.branch)
                       : clone_or_pull_with_tag(target.project_path, target.repository_url, req.from_tag);
  if (!updated) return updated;

  // The two update steps put m_cwd back when they return, so the project folder is entered here
  // once more. The build script, the Docker commands and the git tagging below all run in it.
  if (auto st = change_dir(target.project_path); !st) {
    return fail(fmt::format("failed to change directory to {}: {}", target.project_path, st.error().message()));
  }

  // Has to come after change_dir, because generate_version_tag reads the tags of the repository in
  // m_cwd.
  const std::string version = req.new_tag.empty() ? generate_version_tag() : req.new_tag;
  const std::string image = image_name(config, target);
  const std::string image_tag = fmt::format("{}:{}", image, version);
  const std::string image_latest = fmt::format("{}:latest", image);
  out << fmt::format("Image Tag    : {}\n", image_tag);
  out << fmt::format("Image Latest : {}\n", image_latest);

  if (target.build_script.empty()) return fail("build_script is required");
  out << "Running build command:\n" << fmt::format("  {}\n", target.build_script);
  // The build script is a command line from the operator's own configuration
  // file; running it through the shell is the point.
  if (auto st = run_command("bash", {"-c", target.build_script}); !st) {
    return fail("build script failed: " + st.error().message());
  }

  // Looked up after the build script has run, so a Dockerfile that the script writes is found. A
  // relative path is taken from the project folder, which is m_cwd by now, and an empty one is
  // reported as not found.
  if (!path_exists(resolve(target.dockerfile_path))) return fail("Dockerfile not found: " + target.dockerfile_path);
  if (auto st = run_command("docker", {"build", "-t", image_tag, "-f", target.dockerfile_path, "."}); !st) {
    return fail("docker build failed: " + st.error().message());
  }
  // Adds a second name to the same image; nothing is built again.
  if (auto st = run_command("docker", {"tag", image_tag, image_latest}); !st) {
    return fail("docker tag failed: " + st.error().message());
  }
  if (req.skip_push) {
    out << "⏭️  Skipping docker push (skip_push=true)\n";
  } else {
    // The versioned name goes first. If that push fails the function returns, and "latest" in the
    // registry still points to the earlier image.
    for (const auto& ref : {image_tag, image_latest}) {
      if (auto st = run_command("docker", {"push", ref}); !st)
        return fail("docker push failed: " + st.error().message());
    }
  }
  out << "✅ Done:\n" << fmt::format(" - {}\n", image_tag) << fmt::format(" - {}\n", image_latest);

  // Starts as success, so choosing not to tag is not reported as a failure.
  Status tagged;
  // A new_tag is always put on the commit, even together with from_tag. With neither given, the
  // generated version is used if the target has git_tag set. With from_tag alone nothing is
  // created, as the commit already has that tag.
  if (!req.new_tag.empty()) {
    tagged = create_and_push_git_tag(req.new_tag, image_tag);
  } else if (req.from_tag.empty()) {
    if (target.git_tag) tagged = create_and_push_git_tag(version, image_tag);
  } else {
    out << fmt::format("⏭️  Skipping git tagging (using existing tag '{}')\n", req.from_tag);
  }
  // The images are finished at this point, so a failed git tag is only a warning and the target
  // still counts as built.
  if (!tagged) out << fmt::format("⚠️  Git tagging failed: {}\n", tagged.error().message());

  // Without this step the next relative path would be resolved inside this project: "web" after
  // "api" would be looked for in "api/web".
  if (auto st = change_dir(start); !st) return fail("failed to return to starting directory: " + st.error().message());
  return {};
}

Status DeploymentManager::clone_or_pull_with_branch(const std::string& path, const std::string& url,
                                                    const std::string& branch) {
  std::ostream& out = *m_out;
  // The test resolves the path against m_cwd. git receives the path as given, but it runs in m_cwd
  // and so clones to the same place.
  if (!path_exists(resolve(fs::join(path, ".git")))) {
    // A fresh clone is used as it is, with no fetch or pull after it.
    if (!branch.empty()) {
      out << fmt::format("📥 Cloning repository with branch '{}'...\n", branch);
      return run_command("git", {"clone", "-b", branch, url, path});
    }
    out << "📥 Cloning repository (default branch)...\n";
    return run_command("git", {"clone", url, path});
  }

  // Declared before change_dir, so each return below puts the caller's folder back.
  CwdRestore restore(m_cwd);
  if (auto st = change_dir(path); !st) return st;

  // Drops local edits to tracked files, which could otherwise make the checkout or the pull refuse
  // to run.
  if (auto st = run_command("git", {"reset", "--hard"}); !st) return st;
  if (!branch.empty()) {
    out << fmt::format("🔄 Switching to branch '{}'...\n", branch);
    // A failed fetch is only a warning because the branch may already be known locally; the pull
    // further down still has to succeed.
    if (auto st = run_command("git", {"fetch", "origin"}); !st) {
      out << fmt::format("⚠️  Failed to fetch from origin: {}\n", st.error().message());
    }
    // Tries the branch as git knows it and, if that fails, creates it from the remote one: "dev"
    // is then made from "origin/dev". If both attempts fail, the build continues on the branch
    // that is checked out.
    if (run_command("git", {"checkout", branch})) {
      out << fmt::format("✅ Switched to existing branch '{}'\n", branch);
    } else if (run_command("git", {"checkout", "-b", branch, "origin/" + branch})) {
      out << fmt::format("✅ Created and switched to branch '{}' from origin\n", branch);
    } else {
      out << fmt::format("⚠️  Failed to checkout branch '{}', using current branch\n", branch);
    }
  } else {
    out << "🔄 Using current/default branch...\n";
  }
  out << "📥 Pulling latest changes...\n";
  if (auto st = run_command("git", {"pull"}); !st)
    return fail("failed to pull latest changes: " + st.error().message());
  return {};
}

Status DeploymentManager::clone_or_pull_with_tag(const std::string& path, const std::string& url,
                                                 const std::string& tag) {
  std::ostream& out = *m_out;
  if (tag.empty()) return fail("tag is required");
  // A fresh clone does not return here as it does in the branch variant: it has the default branch
  // checked out, so the steps below are still needed to reach the tag.
  if (!path_exists(resolve(fs::join(path, ".git")))) {
    out << "📥 Cloning repository (default branch)...\n";
    if (auto st = run_command("git", {"clone", url, path}); !st) return st;
  }

  CwdRestore restore(m_cwd);
  if (auto st = change_dir(path); !st) return st;

  if (auto st = run_command("git", {"reset", "--hard"}); !st) return st;
  out << "📥 Fetching tags from origin...\n";
  // --force lets a tag that was moved on the remote replace the local one, which git would
  // otherwise refuse. A failed fetch is only a warning, since the tag may be present already; the
  // checkout below decides.
  if (auto st = run_command("git", {"fetch", "--tags", "--force", "origin"}); !st) {
    out << fmt::format("⚠️  Failed to fetch tags: {}\n", st.error().message());
  }
  out << fmt::format("🏷️  Checking out tag '{}'...\n", tag);
  // The full ref name picks the tag even when a branch has the same name. --detach leaves HEAD on
  // the tagged commit without a current branch.
  if (auto st = run_command("git", {"checkout", "--detach", "refs/tags/" + tag}); !st) {
    return fail(fmt::format("failed to checkout tag '{}': {}", tag, st.error().message()));
  }
  out << fmt::format("✅ Checked out tag '{}'\n", tag);
  return {};
}

// Refreshes the tags of the repository in m_cwd, lists those that share today's base and lets
// next_version work out the result from that list. Both git calls go straight to the runner
// instead of run_command, because their output is dropped or captured and not shown.
std::string DeploymentManager::generate_version_tag() {
  const std::string base = version_base(m_opt.local_now());
  Command fetch;
  fetch.program = "git";
  fetch.args = {"fetch", "--tags", "--quiet"};
  fetch.cwd = m_cwd;
  fetch.out = Stream::kNull;
  fetch.err = Stream::kNull;
  (void)m_opt.runner->run(fetch);  // best effort: offline, the local tags still count

  Command list;
  list.program = "git";
  // A glob pattern for git: it matches tags that begin with the base and a dot, which keeps tags
  // of other bases out of the listing.
  list.args = {"tag", "-l", base + ".*"};
  list.cwd = m_cwd;
  list.out = Stream::kCapture;
  list.err = Stream::kCapture;
  auto tags = m_opt.runner->run(list);
  // A git that cannot be started and a git that ends with an error are treated alike: next_version
  // then gets an empty listing.
  std::string listing = (tags && tags->ok()) ? tags->out : std::string();
  return next_version(base, listing);
}

// Works on the commit checked out in m_cwd, so the caller has to be in the project folder. A
// failure is returned as an error, which build_target turns into a warning.
Status DeploymentManager::create_and_push_git_tag(const std::string& tag, const std::string& image_ref) {
  std::ostream& out = *m_out;
  out << "\n🏷️  Git Tagging Process\n" << std::string(24, '=') << "\n";
  out << fmt::format("📝 Creating git tag: {}\n", tag);
  out << fmt::format("💬 Docker image: {}\n", image_ref);
  // -a makes an annotated tag, and -m supplies its text so that git opens no editor. The message
  // names the image, so the tag leads from the commit to what was built from it.
  if (auto st = run_command("git", {"tag", "-a", tag, "-m", "Deployment build - Docker: " + image_ref}); !st) {
    return fail("failed to create git tag: " + st.error().message());
  }
  out << fmt::format("✅ Git tag '{}' created successfully\n", tag);
  out << fmt::format("📤 Pushing tag '{}' to remote...\n", tag);
  // Pushes this one tag and no branch. If the push fails, the tag created above stays in the local
  // repository.
  if (auto st = run_command("git", {"push", "origin", tag}); !st) {
    return fail("failed to push git tag: " + st.error().message());
  }
  out << fmt::format("✅ Git tag '{}' pushed to remote successfully\n", tag);
  return {};
}

}  // namespace tandaru::deployment
