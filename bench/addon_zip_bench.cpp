// Packs a generated addon tree (about 200 MB in 5,000 files, text and binary
// mixed) with create_addon_zip and with `zip -r -q -6`, each as a process of
// its own, alternating, and prints the time ratio and the peak memory against
// the archive size.
//
//   addon_zip_bench [--files N] [--megabytes M] [--rounds R]
//   addon_zip_bench --pack DIR      (internal: one packing run, prints the size)
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "addon/package.hpp"
#include "bench_util.hpp"

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--pack") {
    auto archive = tandaru::addon::create_addon_zip(argv[2]);
    if (!archive) {
      std::fprintf(stderr, "%s\n", archive.error().message().c_str());
      return 1;
    }
    std::printf("%zu\n", archive->size());
    return 0;
  }
  int files = 5000;
  uint64_t megabytes = 200;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--files") files = std::atoi(argv[i + 1]);
    if (a == "--megabytes") megabytes = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
  }

  char tmpl[] = "/tmp/addon-zip-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string base = tmpl;
  std::string tree = base + "/addon";
  std::string zip_out = base + "/baseline.zip";
  std::string size_file = base + "/size.txt";
  std::printf("generating %d files, about %llu MB ...\n", files, static_cast<unsigned long long>(megabytes));
  std::fflush(stdout);
  bench::generate_tree(tree, files, megabytes << 20);

  std::string self = std::filesystem::canonical("/proc/self/exe");
  std::vector<double> ours_t, zip_t;
  long ours_rss = 0, zip_rss = 0;
  uint64_t archive_size = 0;
  int failures = 0;
  for (int r = 0; r < rounds; ++r) {
    bench::Run ours = bench::run_process({self, "--pack", tree}, "", size_file);
    std::ifstream(size_file) >> archive_size;
    std::filesystem::remove(zip_out);
    bench::Run base_run = bench::run_process({"zip", "-r", "-q", "-6", zip_out, "."}, tree, "");
    if (ours.status != 0 || base_run.status != 0) ++failures;
    ours_t.push_back(ours.seconds);
    zip_t.push_back(base_run.seconds);
    ours_rss = std::max(ours_rss, ours.max_rss_kb);
    zip_rss = std::max(zip_rss, base_run.max_rss_kb);
    std::printf("round %d: create_addon_zip %.3f s (%ld MB peak), zip -6 %.3f s\n", r + 1, ours.seconds,
                ours.max_rss_kb / 1024, base_run.seconds);
    std::fflush(stdout);
  }
  uint64_t zip_size = std::filesystem::exists(zip_out) ? std::filesystem::file_size(zip_out) : 0;
  std::filesystem::remove_all(base);
  if (failures != 0) {
    std::printf("FAILED: a packing run did not succeed\n");
    return 1;
  }

  double ratio = bench::median(ours_t) / bench::median(zip_t);
  double archive_mb = static_cast<double>(archive_size) / 1048576.0;
  double peak_mb = static_cast<double>(ours_rss) / 1024.0;
  double limit_mb = 1.2 * archive_mb + 30.0;
  std::printf("archive: %.1f MB (zip -6: %.1f MB)\n", archive_mb, static_cast<double>(zip_size) / 1048576.0);
  std::printf("time: create_addon_zip %.3f s, zip -r -q -6 %.3f s, ratio %.2fx (target <= 0.50x)\n",
              bench::median(ours_t), bench::median(zip_t), ratio);
  std::printf("peak memory: %.1f MB = %.2fx archive (limit 1.2x + 30 MB = %.1f MB); zip -6 peak %.1f MB\n", peak_mb,
              peak_mb / archive_mb, limit_mb, static_cast<double>(zip_rss) / 1024.0);
  bool ok = ratio <= 0.5 && peak_mb <= limit_mb;
  std::printf("%s\n", ok ? "PASS" : "MISS");
  return ok ? 0 : 1;
}
