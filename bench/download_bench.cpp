// Memory of a large self-update: a copy of the built tandaru runs
// `tandaru update` against a local server whose published build is 200 MB,
// and its peak resident set size is taken from wait4. `curl -o` fetching the
// same file is printed beside it as a reference. Target: under 30 MB.
#include <fcntl.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.hpp"
#include "bench_util.hpp"
#include "selfupdate/self_update.hpp"

// Serves a 200 MB random file as the published build from a local HTTP server and lets a copied
// binary update itself from it. The checksum list and the download route are built from the same
// asset name. Each round installs a fresh copy, runs the update, checks that the binary was
// replaced, and then fetches the same file with curl. The worst peak memory of each side is kept
// and printed at the end.
extern char** environ;

namespace {}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  char dir_buf[] = "/tmp/tandaru-bench-XXXXXX";
  if (mkdtemp(dir_buf) == nullptr) return 1;
  const std::string dir = dir_buf;
  const std::string asset_file = dir + "/asset.bin";
  const size_t asset_size = size_t{200} << 20;
  // The content is random bytes and no real program, so success is judged below by the size of the
  // file.
  bench::write_random_file(asset_file, asset_size, 0x2545f4914f6cdd1dULL);
  // The name depends on the platform this benchmark was built for, and both the checksum line and
  // the route use it.
  const std::string asset = tandaru::selfupdate::asset_name(tandaru::selfupdate::build_platform());
  const std::string list = *tandaru::file_sha256(asset_file) + "  " + asset + "\n";

  // The server streams the file from disk in 64 KiB pieces.
  httplib::Server server;
  server.Get("/brisel-cli/dist/checksums.txt",
             [&](const httplib::Request&, httplib::Response& res) { res.set_content(list, "text/plain"); });
  server.Get("/brisel-cli/dist/" + asset, [&](const httplib::Request&, httplib::Response& res) {
    // Called again and again with a growing offset until the whole size is sent. The file is
    // captured by reference because these calls come after the handler has returned.
    res.set_content_provider(asset_size, "application/octet-stream",
                             [&asset_file](size_t offset, size_t length, httplib::DataSink& sink) {
                               int fd = ::open(asset_file.c_str(), O_RDONLY | O_CLOEXEC);
                               if (fd < 0) return false;
                               std::vector<char> buf(std::min(length, size_t{64} << 10));
                               ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
                               ::close(fd);
                               // Zero bytes or a read error returns false and breaks off the
                               // transfer.
                               return n > 0 && sink.write(buf.data(), static_cast<size_t>(n));
                             });
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  // A home folder of its own keeps the update away from the user's settings.
  const std::string home = dir + "/home";
  const std::string bin = dir + "/bin";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(bin);
  const std::string exe = bin + "/tandaru";
  const std::vector<std::string> env = {"HOME=" + home, "TANDARU_DIST_URL=" + base, "NO_COLOR=1"};

  long worst_tool = 0;
  long worst_curl = 0;
  double tool_seconds = 0;
  for (int i = 0; i < runs; ++i) {
    // The previous round left the random file in this place, so the real binary has to be copied
    // over it before it can run again.
    std::filesystem::copy_file(TANDARU_BIN, exe, std::filesystem::copy_options::overwrite_existing);
    ::chmod(exe.c_str(), 0755);
    bench::Outcome tool = bench::run_measured({exe, "update"}, env);
    // run_measured has already checked the exit status; this catches an update that ended normally
    // without replacing the file.
    if (std::filesystem::file_size(exe) != asset_size) {
      std::fprintf(stderr, "the update did not swap in the 200 MB build\n");
      return 1;
    }
    worst_tool = std::max(worst_tool, tool.max_rss_kb);
    // Overwritten each round, so the report shows the last run's time, whereas memory keeps the
    // maximum.
    tool_seconds = tool.seconds;
    bench::Outcome curl =
        bench::run_measured({"curl", "-sSf", "-o", dir + "/curl.bin", base + "/brisel-cli/dist/" + asset}, {});
    worst_curl = std::max(worst_curl, curl.max_rss_kb);
  }
  server.stop();
  listener.join();

  std::printf("tandaru update (200 MB build): peak RSS %.1f MB (worst of %d runs, last took %.1f s)\n",
              static_cast<double>(worst_tool) / 1024, runs, tool_seconds);
  std::printf("curl -o        (200 MB build): peak RSS %.1f MB\n", static_cast<double>(worst_curl) / 1024);
  // The limit is 30 * 1024 = 30720 KB. The verdict is only printed and does not change the exit
  // code.
  std::printf("ratio to curl: %.2fx; target: under 30 MB -> %s\n",
              static_cast<double>(worst_tool) / static_cast<double>(worst_curl),
              worst_tool < 30 * 1024 ? "met" : "MISSED");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
