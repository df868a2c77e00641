// Start-up cost: `tandaru --version` as a whole process against /bin/true,
// interleaved in one run so both see the same machine load. Prints the
// medians and their ratio. Targets: at most 4x for the build under test, at
// most 3x for a release asset (scripts/release), given as second argument:
//   startup_bench 300 dist/tandaru-linux-amd64
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.hpp"

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 300;
  const std::string bin = argc > 2 ? argv[2] : TANDARU_BIN;
  const double target = argc > 2 ? 3.0 : 4.0;
  char home[] = "/tmp/tandaru-bench-XXXXXX";
  if (mkdtemp(home) == nullptr) return 1;
  setenv("HOME", home, 1);
  std::vector<std::string> tool = {bin, "--version"};
  std::vector<std::string> baseline = {"/bin/true"};
  for (int i = 0; i < 20; ++i) {  // warm the page cache
    bench::timed_run_ms(tool);
    bench::timed_run_ms(baseline);
  }
  std::vector<double> t_tool, t_base;
  for (int i = 0; i < runs; ++i) {
    t_tool.push_back(bench::timed_run_ms(tool));
    t_base.push_back(bench::timed_run_ms(baseline));
  }
  double mt = bench::median(t_tool) * 1000, mb = bench::median(t_base) * 1000;
  std::printf("%s --version: median %.0f us over %d runs\n", bin.c_str(), mt, runs);
  std::printf("/bin/true:         median %.0f us over %d runs\n", mb, runs);
  std::printf("ratio: %.2fx (target <= %.2fx)\n", mt / mb, target);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
