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
#include "bench_util.hpp"

namespace {

std::string first_word(const std::string& path) {
  std::ifstream in(path);
  std::string w;
  in >> w;
  return w;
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
  bench::write_random_file(data, size_t{200} << 20);

  const std::vector<std::string> baseline = {"sha256sum", data};
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> tool_argv = {self, "--hash", data};

  // Warm the page cache and check both agree.
  bench::timed_run_ms(tool_argv, out);
  std::string ours = first_word(out);
  bench::timed_run_ms(baseline, out);
  std::string theirs = first_word(out);
  if (ours != theirs || ours.size() != 64) {
    std::fprintf(stderr, "digests differ: %s vs %s\n", ours.c_str(), theirs.c_str());
    return 1;
  }
  std::vector<double> t_tool, t_base;
  for (int i = 0; i < runs; ++i) {
    t_tool.push_back(bench::timed_run_ms(tool_argv, out));
    t_base.push_back(bench::timed_run_ms(baseline, out));
  }
  double mt = bench::median(t_tool), mb = bench::median(t_base);
  std::printf("file_sha256 (200 MB, whole process): median %.0f ms over %d runs\n", mt, runs);
  std::printf("sha256sum   (200 MB):                median %.0f ms over %d runs\n", mb, runs);
  std::printf("ratio: %.2fx (target <= 1.10x)\n", mt / mb);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
