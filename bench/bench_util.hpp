#pragma once
// Helpers shared by the benchmarks: timing a whole process, medians, test
// data and a generated addon tree.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

// Runs argv (looked up on PATH) with stdout to `out_path` and stderr to
// /dev/null; returns the wall time in milliseconds. Exits the benchmark when
// the program cannot start or fails, since its timing would mean nothing.
inline double timed_run_ms(const std::vector<std::string>& argv_s, const std::string& out_path = "/dev/null") {
  std::vector<char*> argv;
  for (const auto& a : argv_s) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0]);
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(end - start).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Writes `size` bytes of xorshift64 output: incompressible and cheap to make.
inline void write_random_file(const std::string& path, size_t size, uint64_t seed = 0x9e3779b97f4a7c15ULL) {
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> block(1 << 17);
  uint64_t x = seed;
  for (size_t written = 0; written < size;) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    size_t n = std::min(size - written, block.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
}

struct Run {
  double seconds = 0;
  long max_rss_kb = 0;
  int status = -1;
};

// Runs argv in `cwd` (when set) with stdout to `out_file` and stdin from
// `in_file` (when set); the wall time, the peak memory and the exit status.
inline Run run_process(const std::vector<std::string>& argv, const std::string& cwd, const std::string& out_file,
                       const std::string& in_file = "") {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(127);
    if (!in_file.empty() && std::freopen(in_file.c_str(), "r", stdin) == nullptr) _exit(127);
    if (!out_file.empty()) {
      FILE* f = std::freopen(out_file.c_str(), "w", stdout);
      if (f == nullptr) _exit(127);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.max_rss_kb = usage.ru_maxrss;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Text that compresses like source code: words from a small vocabulary.
inline void fill_text(std::string& buf, size_t n, std::mt19937_64& rng) {
  static const char* words[] = {"function", "return",      "const",   "addon",  "index", "view", "action",
                                "tenant",   "export",      "default", "import", "from",  "{",    "}",
                                "(",        ")",           ";",       "=>",     "if",    "else", "value",
                                "name",     "description", "config",  "await",  "async", "data"};
  buf.clear();
  while (buf.size() < n) {
    buf += words[rng() % (sizeof words / sizeof *words)];
    buf += (rng() % 9 == 0) ? '\n' : ' ';
  }
  buf.resize(n);
}

inline void fill_binary(std::string& buf, size_t n, std::mt19937_64& rng) {
  buf.resize(n);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(&buf[i], &v, 8);
  }
  for (; i < n; ++i) buf[i] = static_cast<char>(rng());
}

// Generates `files` files totalling about `bytes` under `root`: 50 folders,
// some nested, half the bytes text and half random binary.
inline void generate_tree(const std::string& root, int files, uint64_t bytes) {
  std::mt19937_64 rng(42);
  std::string buf;
  uint64_t avg = bytes / static_cast<uint64_t>(files);
  for (int i = 0; i < files; ++i) {
    std::string dir = root + "/pkg" + std::to_string(i % 50);
    if (i % 3 == 0) dir += "/sub" + std::to_string(i % 7);
    std::filesystem::create_directories(dir);
    bool binary = i % 2 == 1;
    // Sizes vary from a tenth to nearly twice the average.
    size_t n = static_cast<size_t>(avg / 10 + rng() % (avg * 18 / 10));
    if (binary) {
      fill_binary(buf, n, rng);
    } else {
      fill_text(buf, n, rng);
    }
    std::ofstream(dir + "/file" + std::to_string(i) + (binary ? ".bin" : ".js"), std::ios::binary)
        .write(buf.data(), static_cast<std::streamsize>(buf.size()));
  }
  // Things that are never packed.
  std::filesystem::create_directories(root + "/node_modules/dep");
  std::ofstream(root + "/node_modules/dep/index.js") << "module.exports = 1;\n";
  std::ofstream(root + "/.env") << "SECRET=1\n";
  std::ofstream(root + "/index.json") << R"({"addon_key":"bench","name":"Bench addon"})";
}

struct Outcome {
  double seconds = 0;
  long max_rss_kb = 0;
};

// Runs argv (looked up on PATH) with `extra_env` added and stdout to
// /dev/null; returns the wall time and the child's peak resident size.
// Exits the benchmark when the program cannot start or fails.
inline Outcome run_measured(const std::vector<std::string>& argv_s, const std::vector<std::string>& extra_env) {
  std::vector<char*> argv;
  for (const auto& a : argv_s) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_s(extra_env);
  for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0]);
    std::exit(1);
  }
  return {std::chrono::duration<double>(end - start).count(), usage.ru_maxrss};
}

}  // namespace bench
