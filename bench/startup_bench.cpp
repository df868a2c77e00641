// Start-up cost: `tandaru --version` as a whole process against /bin/true,
// interleaved in one run so both see the same machine load. Prints the
// medians and their ratio (target: at most 4x).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

double run_once(const std::vector<std::string>& argv_s) {
  std::vector<char*> argv;
  for (const auto& a : argv_s) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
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
  return std::chrono::duration<double, std::micro>(end - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 300;
  char home[] = "/tmp/tandaru-bench-XXXXXX";
  if (mkdtemp(home) == nullptr) return 1;
  setenv("HOME", home, 1);
  std::vector<std::string> tool = {TANDARU_BIN, "--version"};
  std::vector<std::string> baseline = {"/bin/true"};
  for (int i = 0; i < 20; ++i) {  // warm the page cache
    run_once(tool);
    run_once(baseline);
  }
  std::vector<double> t_tool, t_base;
  for (int i = 0; i < runs; ++i) {
    t_tool.push_back(run_once(tool));
    t_base.push_back(run_once(baseline));
  }
  double mt = median(t_tool), mb = median(t_base);
  std::printf("tandaru --version: median %.0f us over %d runs\n", mt, runs);
  std::printf("/bin/true:         median %.0f us over %d runs\n", mb, runs);
  std::printf("ratio: %.2fx (target <= 4.00x)\n", mt / mb);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
