/*
 * Starts child processes with posix_spawn, either detached or run to the end with their streams
 * fed and collected. Both entry points first build the child's environment, then look the program
 * up in that environment's PATH, describe descriptors 0 to 2 as file actions and hand them to one
 * shared spawn step. The waiting variant then closes its copies of the child's pipe ends, serves
 * the remaining ends in a poll loop and reaps the child afterwards. A descriptor of -1 means
 * closed, and that state decides what is polled and when the loop ends.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "base/fs.hpp"
#include "base/process.hpp"

namespace tandaru {

namespace {

// Owns both ends of a pipe; the destructor closes what is still open, which covers the early
// returns in run(). A copy would close the same descriptors twice, so pass it by reference.
struct Pipe {
  int r = -1, w = -1;
  bool open() {
    int fds[2];
    // Close-on-exec keeps these descriptors out of children; the dup2 file actions make copies
    // without the flag. A child that inherited the write end of its own standard input would never
    // see its end.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
  void close_r() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void close_w() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  ~Pipe() {
    close_r();
    close_w();
  }
};

using LineSink = std::function<void(std::string_view)>;

bool wants_pipe(Stream s) { return s == Stream::kCapture || s == Stream::kTee; }

}  // namespace

// A name with a slash is checked as it stands; a bare name is tried in the PATH folders in order,
// and the first executable regular file wins.
std::optional<std::string> find_program(const std::string& program, const Env& env) {
  if (program.empty()) return std::nullopt;
  // The child changes folder before the exec, so a relative result would be resolved from the
  // wrong place.
  auto absolute = [](std::string path) {
    if (path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
  };
  if (program.find('/') != std::string::npos) {
    if (::access(program.c_str(), X_OK) == 0) return absolute(program);
    return std::nullopt;
  }
  std::string path = env.lookup("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  size_t start = 0;
  // The <= lets a trailing empty entry count: for "/bin:" (size 5) the second round starts at 5,
  // finds an empty entry and searches ".".
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string_view dir = std::string_view(path).substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = std::string(dir) + "/" + program;
    struct stat st {};
    // A folder can pass the X_OK test too, hence the check for a regular file.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return absolute(std::move(candidate));
    }
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

// $PWD for a child working in `dir`: `dir` made absolute and cleaned, its
// symbolic links kept, so that a program trusting $PWD (docker compose, a
// shell) knows the folder by the path it was given. When the cleaned path
// names another folder (".." after a link), the resolved path.
std::string pwd_for(const std::string& dir) {
  namespace sfs = std::filesystem;
  std::error_code ec;
  sfs::path abs = sfs::absolute(dir, ec);
  if (ec) return dir;
  sfs::path clean = abs.lexically_normal();
  // Cleaning "/a/b/" keeps the final slash, which shows as an empty file name; the parent path is
  // then "/a/b". The root "/" has no relative part and stays.
  if (clean.has_relative_path() && !clean.has_filename()) clean = clean.parent_path();
  // If /a/link points to /x/y, "/a/link/.." cleans to "/a" but really leads to /x; the comparison
  // fails and the canonical path is used.
  if (sfs::equivalent(clean, dir, ec) && !ec) return clean.string();
  sfs::path real = sfs::canonical(dir, ec);
  return ec ? abs.string() : real.string();
}

// The environment of the child: `base` with the command's changes. A child
// given a folder gets a $PWD that names it, never our own.
Env child_env(const Env& base, const Command& cmd) {
  // The order decides conflicts: a name both unset and set ends up set, and a PWD given in cmd.env
  // replaces the derived one.
  Env env = base;
  for (const auto& name : cmd.unset_env) env.unset(name);
  if (!cmd.cwd.empty()) env.set("PWD", pwd_for(cmd.cwd));
  for (const auto& [k, v] : cmd.env) env.set(k, v);
  return env;
}

// Starts the child with the file actions `fa` (the folder change is added
// here), SIGPIPE at its default and no signal blocked.
Result<pid_t> spawn_child(const Command& cmd, const std::string& resolved, const Env& env,
                          posix_spawn_file_actions_t& fa) {
  if (!cmd.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  // An ignored signal stays ignored across exec, and run() ignores SIGPIPE while it serves pipes,
  // so the default is asked for explicitly.
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_s;
  // The child sees the name as the caller wrote it in argv[0], while the resolved path is what
  // gets executed.
  argv_s.push_back(cmd.program);
  argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  argv.reserve(argv_s.size() + 1);
  // Pointers are taken once the strings are complete, since a growing vector could move them. Both
  // arrays need a closing null pointer.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envp_s = env.to_envp();
  std::vector<char*> envp;
  envp.reserve(envp_s.size() + 1);
  for (auto& e : envp_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn returns the error number itself, so errno is not consulted.
  int rc = posix_spawn(&pid, resolved.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail("exec: \"" + cmd.program + "\": " + std::strerror(rc));
  return pid;
}

Error not_found(const Command& cmd) {
  return Error("exec: \"" + cmd.program + "\": executable file not found in $PATH");
}

}  // namespace

// Returns once the child is started, without its exit code. Standard input is /dev/null, and so is
// an output with any mode but kInherit, as nobody here would read a pipe.
Status spawn_detached(const Command& cmd, const Env& base) {
  Env env = child_env(base, cmd);
  auto resolved = find_program(cmd.program, env);
  if (!resolved) return not_found(cmd);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (cmd.out != Stream::kInherit) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (cmd.err != Stream::kInherit) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto pid = spawn_child(cmd, *resolved, env, fa);
  posix_spawn_file_actions_destroy(&fa);
  if (!pid) return pid.error();
  return {};
}

// An exit code other than zero is still a successful result; errors are kept for lookup, pipe,
// spawn and wait failures.
Result<ProcessResult> SystemProcessRunner::run(const Command& cmd) {
  Env env = child_env(m_base, cmd);
  auto resolved = find_program(cmd.program, env);
  if (!resolved) return not_found(cmd);

  Pipe in, out, err;
  if (cmd.stdin_data && !in.open()) return fail(std::string("pipe: ") + std::strerror(errno));
  if (wants_pipe(cmd.out) && !out.open()) return fail(std::string("pipe: ") + std::strerror(errno));
  if (wants_pipe(cmd.err) && !err.open()) return fail(std::string("pipe: ") + std::strerror(errno));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (cmd.stdin_data) posix_spawn_file_actions_adddup2(&fa, in.r, 0);
  // For kInherit no action is added, so the child keeps our descriptor.
  auto route = [&](Stream s, Pipe& p, int fd) {
    if (wants_pipe(s)) posix_spawn_file_actions_adddup2(&fa, p.w, fd);
    if (s == Stream::kNull) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_WRONLY, 0);
  };
  route(cmd.out, out, 1);
  route(cmd.err, err, 2);
  auto pid = spawn_child(cmd, *resolved, env, fa);
  posix_spawn_file_actions_destroy(&fa);
  if (!pid) return pid.error();

  // Reading reports the end only after the write ends are closed, ours included; keeping one open
  // would leave the loop below waiting forever.
  in.close_r();
  out.close_w();
  err.close_w();

  ProcessResult result;
  size_t shown_out = 0;  // bytes of result.out already handed to cmd.out_lines
  // Writing stdin and draining both outputs in one poll loop, so a child that
  // fills a pipe never deadlocks against us.
  size_t in_off = 0;
  if (cmd.stdin_data && cmd.stdin_data->empty()) in.close_w();
  // Poll reports room for some bytes, not for the whole text; a blocking write could stall here
  // while the child waits for its output to be read.
  if (in.w >= 0) ::fcntl(in.w, F_SETFL, O_NONBLOCK);
  struct sigaction ignore {
  }, old_pipe{};
  // With SIGPIPE ignored, writing to a child that closed its input fails with EPIPE instead of
  // ending this process.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  while (in.w >= 0 || out.r >= 0 || err.r >= 0) {
    pollfd fds[3];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (in.w >= 0) {
      idx_in = n;
      fds[n++] = {in.w, POLLOUT, 0};
    }
    if (out.r >= 0) {
      idx_out = n;
      fds[n++] = {out.r, POLLIN, 0};
    }
    if (err.r >= 0) {
      idx_err = n;
      fds[n++] = {err.r, POLLIN, 0};
    }
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (idx_in >= 0 && fds[idx_in].revents != 0) {
      const std::string& data = *cmd.stdin_data;
      ssize_t w = ::write(in.w, data.data() + in_off, data.size() - in_off);
      if (w > 0) in_off += static_cast<size_t>(w);
      // The child may stop reading early; the rest of the input is then dropped without failing
      // the run.
      if (w < 0 && errno != EAGAIN && errno != EINTR) in.close_w();
      if (in_off >= data.size()) in.close_w();
    }
    auto drain = [&](int idx, Pipe& p, std::string& sink, Stream mode, int own_fd, const LineSink* lines) {
      if (idx < 0 || fds[idx].revents == 0) return;
      char buf[65536];
      ssize_t r = ::read(p.r, buf, sizeof buf);
      if (r > 0) {
        // Searching from the old end suffices, as earlier newlines were already handled. Reads of
        // "ab\ncd" and "e\n" hand on "ab\n", then "cde\n". The view points into the buffer, which
        // a later append may move, so it holds only during the call.
        const size_t before = sink.size();
        sink.append(buf, static_cast<size_t>(r));
        if (mode != Stream::kTee) return;
        if (lines == nullptr) {
          (void)fs::write_all(own_fd, std::string_view(buf, static_cast<size_t>(r)));
          return;
        }
        // Hand on every line completed by this read.
        for (size_t nl = sink.find('\n', before); nl != std::string::npos; nl = sink.find('\n', nl + 1)) {
          (*lines)(std::string_view(sink).substr(shown_out, nl + 1 - shown_out));
          shown_out = nl + 1;
        }
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        p.close_r();
      }
    };
    const LineSink* out_lines = cmd.out_lines ? &cmd.out_lines : nullptr;
    drain(idx_out, out, result.out, cmd.out, 1, out_lines);
    drain(idx_err, err, result.err, cmd.err, 2, nullptr);
  }
  // A last line without a newline is still held back at this point.
  if (cmd.out == Stream::kTee && cmd.out_lines && shown_out < result.out.size()) {
    cmd.out_lines(std::string_view(result.out).substr(shown_out));
  }
  ::sigaction(SIGPIPE, &old_pipe, nullptr);

  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(std::string("waitpid: ") + std::strerror(errno));
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // Follows the shell's convention: a child ended by SIGKILL (9) gives 137.
    result.exit_code = 128 + WTERMSIG(status);
  }
  return result;
}

}  // namespace tandaru
