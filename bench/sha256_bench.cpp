// Verifying a large build: file_sha256 as a whole process (this program
// with --hash) against `sha256sum` of the same 200 MB file, interleaved in
// one run so both see the same machine load and page cache. Prints the
// medians and their ratio (target: at most 1.10x).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/sha256.hpp"

extern char** environ;

namespace {

// Runs argv with stdout to `out_path`; returns the wall time in ms.
double run_once(const std::vector<std::string>& argv_s, const std::string& out_path) {
  std::vector<char*> argv;
  for (const auto& a : argv_s) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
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

std::string first_word(const std::string& path) {
  std::ifstream in(path);
  std::string w;
  in >> w;
  return w;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void write_data(const std::string& path, size_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> block(1 << 17);
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (size_t written = 0; written < size;) {
    for (auto& w : block) {  // xorshift64: incompressible, cheap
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--hash") {
    auto digest = tandaru::file_sha256(argv[2]);
    if (!digest) {
      std::fprintf(stderr, "%s\n", digest.error().message().c_str());
      return 1;
    }
    std::printf("%s  %s\n", digest->c_str(), argv[2]);
    return 0;
  }
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  char dir[] = "/tmp/tandaru-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string data = std::string(dir) + "/build.bin";
  const std::string out = std::string(dir) + "/out.txt";
  write_data(data, size_t{200} << 20);

  const std::vector<std::string> baseline = {"sha256sum", data};
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> tool_argv = {self, "--hash", data};

  // Warm the page cache and check both agree.
  run_once(tool_argv, out);
  std::string ours = first_word(out);
  run_once(baseline, out);
  std::string theirs = first_word(out);
  if (ours != theirs || ours.size() != 64) {
    std::fprintf(stderr, "digests differ: %s vs %s\n", ours.c_str(), theirs.c_str());
    return 1;
  }
  std::vector<double> t_tool, t_base;
  for (int i = 0; i < runs; ++i) {
    t_tool.push_back(run_once(tool_argv, out));
    t_base.push_back(run_once(baseline, out));
  }
  double mt = median(t_tool), mb = median(t_base);
  std::printf("file_sha256 (200 MB, whole process): median %.0f ms over %d runs\n", mt, runs);
  std::printf("sha256sum   (200 MB):                median %.0f ms over %d runs\n", mb, runs);
  std::printf("ratio: %.2fx (target <= 1.10x)\n", mt / mb);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
