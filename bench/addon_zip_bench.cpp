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

namespace {

// Measures one packer against another by running each as a child process over the same generated
// tree. main builds the tree once in a temporary folder, then in each round starts its own binary
// in `--pack` mode and after it `zip`. The packing child prints the archive size to a file, which
// the parent reads back; time and peak memory come from run_process. Times are compared by median
// and memory by its worst round. The exit code is 0 only when both runs succeeded in every round
// and both targets were met.
struct Run {
  double seconds = 0;
  long max_rss_kb = 0;
  int status = -1;
};

// The child changes folder before it opens `out_file`, so a relative output path would resolve
// against `cwd`. The time covers fork, exec and the whole run.
Run run_process(const std::vector<std::string>& argv, const std::string& cwd, const std::string& out_file) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    // _exit skips the stdio cleanup, so text the child inherited in the parent's buffers is not
    // written a second time.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(127);
    if (!out_file.empty()) {
      FILE* f = std::freopen(out_file.c_str(), "w", stdout);
      if (f == nullptr) _exit(127);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    // Reached only when execvp fails; 127 then counts as a failed run, as any nonzero status does.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.max_rss_kb = usage.ru_maxrss;
  // A child ended by a signal has no exit code and gets -1, which callers also see as a failure.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Text that compresses like source code: words from a small vocabulary.
void fill_text(std::string& buf, size_t n, std::mt19937_64& rng) {
  static const char* words[] = {"function", "return",      "const",   "addon",  "index", "view", "action",
                                "tenant",   "export",      "default", "import", "from",  "{",    "}",
                                "(",        ")",           ";",       "=>",     "if",    "else", "value",
                                "name",     "description", "config",  "await",  "async", "data"};
  buf.clear();
  // Whole words are added until the length is reached, then the surplus is cut. With n = 10,
  // "function " (9 bytes) and "return " make 16, and resize leaves "function r".
  while (buf.size() < n) {
    buf += words[rng() % (sizeof words / sizeof *words)];
    buf += (rng() % 9 == 0) ? '\n' : ' ';
  }
  buf.resize(n);
}

void fill_binary(std::string& buf, size_t n, std::mt19937_64& rng) {
  buf.resize(n);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(&buf[i], &v, 8);
  }
  // Fills the tail that is shorter than eight bytes: for n = 20 the loop above writes bytes 0 to
  // 15 and this one 16 to 19.
  for (; i < n; ++i) buf[i] = static_cast<char>(rng());
}

// Generates `files` files totalling about `bytes` under `root`: 50 folders,
// some nested, half the bytes text and half random binary.
void generate_tree(const std::string& root, int files, uint64_t bytes) {
  // The fixed seed gives the same tree for the same arguments, so separate runs can be compared.
  std::mt19937_64 rng(42);
  std::string buf;
  // `files` must be above zero, and `bytes` at least `files`, because the average also feeds the
  // modulus below. The defaults give 209715200 / 5000 = 41943, hence sizes from 4194 to 79690
  // bytes.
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

}  // namespace

int main(int argc, char** argv) {
  // Checked before the options, so a packing child neither generates a tree nor starts further
  // children.
  if (argc == 3 && std::string(argv[1]) == "--pack") {
    auto archive = tandaru::addon::create_addon_zip(argv[2]);
    if (!archive) {
      std::fprintf(stderr, "%s\n", archive.error().message().c_str());
      return 1;
    }
    // The size must be the only thing on stdout, since the parent parses it from size.txt; errors
    // go to stderr.
    std::printf("%zu\n", archive->size());
    return 0;
  }
  int files = 5000;
  uint64_t megabytes = 200;
  int rounds = 3;
  // Options are read in pairs. An unknown name is skipped with its value, and a last argument
  // without a value is ignored. `rounds` has to be at least 1, as the medians need an element.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--files") files = std::atoi(argv[i + 1]);
    if (a == "--megabytes") megabytes = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
  }

  // mkdtemp writes the final name into this array, so it cannot be a string literal.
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
  // Empties the buffer before the first fork; otherwise the child's freopen would flush its
  // inherited copy and print the line twice.
  std::fflush(stdout);
  generate_tree(tree, files, megabytes << 20);

  std::string self = std::filesystem::canonical("/proc/self/exe");
  std::vector<double> ours_t, zip_t;
  long ours_rss = 0, zip_rss = 0;
  uint64_t archive_size = 0;
  int failures = 0;
  for (int r = 0; r < rounds; ++r) {
    Run ours = run_process({self, "--pack", tree}, "", size_file);
    std::ifstream(size_file) >> archive_size;
    // `zip` updates an archive that already exists, so without this later rounds would do
    // different work from the first.
    std::filesystem::remove(zip_out);
    // Runs inside the tree with "." while the archive lies outside it, so `zip` does not meet its
    // own output.
    Run base_run = run_process({"zip", "-r", "-q", "-6", zip_out, "."}, tree, "");
    if (ours.status != 0 || base_run.status != 0) ++failures;
    ours_t.push_back(ours.seconds);
    zip_t.push_back(base_run.seconds);
    ours_rss = std::max(ours_rss, ours.max_rss_kb);
    zip_rss = std::max(zip_rss, base_run.max_rss_kb);
    std::printf("round %d: create_addon_zip %.3f s (%ld MB peak), zip -6 %.3f s\n", r + 1, ours.seconds,
                ours.max_rss_kb / 1024, base_run.seconds);
    std::fflush(stdout);
  }
  // Must be read before the folder is removed. The exists check matters because file_size throws
  // for a missing file.
  uint64_t zip_size = std::filesystem::exists(zip_out) ? std::filesystem::file_size(zip_out) : 0;
  std::filesystem::remove_all(base);
  if (failures != 0) {
    std::printf("FAILED: a packing run did not succeed\n");
    return 1;
  }

  double ratio = bench::median(ours_t) / bench::median(zip_t);
  double archive_mb = static_cast<double>(archive_size) / 1048576.0;
  double peak_mb = static_cast<double>(ours_rss) / 1024.0;
  // For a 100 MB archive the limit is 2.2 * 100 + 30 = 250 MB.
  double limit_mb = 2.2 * archive_mb + 30.0;
  std::printf("archive: %.1f MB (zip -6: %.1f MB)\n", archive_mb, static_cast<double>(zip_size) / 1048576.0);
  std::printf("time: create_addon_zip %.3f s, zip -r -q -6 %.3f s, ratio %.2fx (target <= 1.00x)\n",
              bench::median(ours_t), bench::median(zip_t), ratio);
  std::printf("peak memory: %.1f MB = %.2fx archive (limit 2.2x + 30 MB = %.1f MB); zip -6 peak %.1f MB\n", peak_mb,
              peak_mb / archive_mb, limit_mb, static_cast<double>(zip_rss) / 1024.0);
  bool ok = ratio <= 1.0 && peak_mb <= limit_mb;
  std::printf("%s\n", ok ? "PASS" : "MISS");
  return ok ? 0 : 1;
}
