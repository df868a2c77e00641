// The installer's first download of the release code: a 200 MB code.zip from
// a local site is downloaded, verified against checksums.txt and extracted by
// the real step operation in a child process (peak RSS from wait4), side by
// side with `curl -so code.zip && sha256sum code.zip && unzip -q code.zip`.
// Targets: peak RSS under 50 MB, time at most 1.1 times the baseline.
#include <fcntl.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/app_context.hpp"
#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "base/term.hpp"
#include "base/zip.hpp"
#include "bench_util.hpp"
#include "installer/core/session.hpp"
#include "installer/modes/step_table.hpp"
#include "installer/workdir/code_download.hpp"

namespace {

// The child: the setup step's download into `dir` (dist_url from the environment).
int run_child(const std::string& dir) {
  using namespace tandaru;
  AppContext ctx;
  // The parent passes the server address through the environment. It is loaded first because
  // Settings is built from it, and the terminal from the filled context.
  ctx.env = Env::from_process();
  ctx.settings = Settings(ctx.env, {}, {});
  auto terminal = installer::Terminal::from_context(ctx);
  installer::Session session(ctx, *terminal, installer::default_step_ops());
  session.options.dir = dir;
  session.dir_given = true;
  Status st = installer::download_source_code(session);
  if (!st) std::fprintf(stderr, "%s\n", st.error().message().c_str());
  // run_measured ends the whole benchmark on a nonzero status, so a failed download never enters
  // the timings. Its message still shows, as only stdout is redirected there.
  return st ? 0 : 1;
}

// Writes <dir>/code.zip.
int make_zip(const std::string& dir) {
  std::vector<tandaru::zip::EntrySpec> entries;
  for (int i = 0; i < 8; ++i) {
    tandaru::zip::EntrySpec e;
    e.name = "migrations/public/2025.01.1." + std::to_string(i) + "/data.bin";
    e.path = dir + "/src" + std::to_string(i);
    // Each file gets its own seed, so the eight differ in content. 25 << 20 is 26214400 bytes, and
    // eight of them make 200 MB.
    bench::write_random_file(e.path, size_t{25} << 20, 0x9e3779b97f4a7c15ULL + static_cast<uint64_t>(i));
    entries.push_back(e);
  }
  // This entry carries its content in `data` and has no `path`, which is how the cleanup loop
  // below tells it from the files on disk.
  tandaru::zip::EntrySpec tpl;
  tpl.name = ".env.example";
  tpl.data = "A=1\n";
  entries.push_back(tpl);
  tandaru::zip::WriteOptions options;
  // The bulk of the input is random and hardly shrinks, so a higher level would cost time for
  // almost no gain.
  options.level = 1;
  auto bytes = tandaru::zip::write_archive(entries, options);
  // `bytes` holds the complete archive in memory, and is dereferenced only after the test for an
  // error.
  if (!bytes || !tandaru::fs::write_atomic(dir + "/code.zip", *bytes, 0644)) return 1;
  // The sources can go only now, since write_archive needed them; they would otherwise take
  // another 200 MB of disk during the timed runs.
  for (const auto& e : entries) {
    if (!e.path.empty()) std::filesystem::remove(e.path);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--child") return run_child(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--make-zip") return make_zip(argv[2]);
  // At least one run is needed, because the medians read an element of each list.
  int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  char dir_buf[] = "/tmp/tandaru-bench-XXXXXX";
  if (mkdtemp(dir_buf) == nullptr) return 1;
  const std::string dir = dir_buf;

  // 200 MB of release code: eight 25 MB files, deflated (incompressible
  // data). Made by a child process: a spawned child starts with its parent's
  // peak RSS on record, so the parent must never hold the archive.
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  const std::string zip_file = dir + "/code.zip";
  bench::run_measured({self, "--make-zip", dir}, {});
  const size_t zip_size = std::filesystem::file_size(zip_file);
  // One line in the format sha256sum prints: the hash, two spaces and the file name.
  const std::string list = *tandaru::file_sha256(zip_file) + "  code.zip\n";

  // The handlers hold references to `list`, `zip_size` and `zip_file`, so the server is stopped
  // and its thread joined while these still exist.
  httplib::Server server;
  server.Get("/brisel-cli/template/code/checksums.txt",
             [&](const httplib::Request&, httplib::Response& res) { res.set_content(list, "text/plain"); });
  server.Get("/brisel-cli/template/code/code.zip", [&](const httplib::Request&, httplib::Response& res) {
    // The server calls the provider repeatedly with the current offset and the length still to
    // send. Each call sends at most 256 KiB, which keeps the archive out of this process's memory.
    res.set_content_provider(zip_size, "application/zip",
                             [&zip_file](size_t offset, size_t length, httplib::DataSink& sink) {
                               // Opening the file per call and reading at an explicit offset
                               // leaves no file position to share between requests.
                               int fd = ::open(zip_file.c_str(), O_RDONLY | O_CLOEXEC);
                               if (fd < 0) return false;
                               std::vector<char> buf(std::min(length, size_t{256} << 10));
                               ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
                               ::close(fd);
                               // A read error or an early end of file returns false, which aborts
                               // the transfer instead of repeating the call.
                               return n > 0 && sink.write(buf.data(), static_cast<size_t>(n));
                             });
  });
  // Binding comes before the thread starts, so the port is known here and cannot clash with one in
  // use. listen_after_bind blocks, hence the separate thread.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const std::string url = base + "/brisel-cli/template/code/code.zip";
  // TMPDIR points into the benchmark's own folder, which is removed at the end.
  const std::vector<std::string> env = {"TANDARU_DIST_URL=" + base, "NO_COLOR=1", "TMPDIR=" + dir};

  std::vector<double> tool_times;
  std::vector<double> base_times;
  long worst_rss = 0;
  for (int i = 0; i < runs; ++i) {
    const std::string out_tool = dir + "/tool";
    const std::string out_base = dir + "/base";
    // Both targets are cleared so that every run is a first download. Only the baseline folder is
    // created again, because the shell command has to `cd` into it.
    std::filesystem::remove_all(out_tool);
    std::filesystem::remove_all(out_base);
    std::filesystem::create_directories(out_base);
    bench::Outcome tool = bench::run_measured({self, "--child", out_tool}, env);
    worst_rss = std::max(worst_rss, tool.max_rss_kb);
    tool_times.push_back(tool.seconds);
    // The `&&` chain makes a failure of any step the status of `sh`, and run_measured then stops
    // the benchmark. sha256sum only computes the hash here and compares it with nothing.
    bench::Outcome baseline = bench::run_measured(
        {"sh", "-c",
         "cd '" + out_base + "' && curl -so code.zip '" + url + "' && sha256sum code.zip && unzip -q code.zip"},
        {});
    base_times.push_back(baseline.seconds);
  }
  // stop() makes the listening call return. The join must follow, since destroying a joinable
  // std::thread terminates the program.
  server.stop();
  listener.join();

  const double tool_s = bench::median(tool_times);
  const double base_s = bench::median(base_times);
  const double ratio = tool_s / base_s;
  std::printf("download, verify, extract (200 MB code.zip): %.2f s, peak RSS %.1f MB (median/worst of %d runs)\n",
              tool_s, static_cast<double>(worst_rss) / 1024, runs);
  std::printf("curl + sha256sum + unzip:                     %.2f s\n", base_s);
  // Peak memory is in KB, so the limit is 50 * 1024 = 51200. A missed target is only printed; the
  // exit code stays 0.
  std::printf("time ratio %.2fx (target <= 1.10x) -> %s; peak RSS target < 50 MB -> %s\n", ratio,
              ratio <= 1.10 ? "met" : "MISSED", worst_rss < 50 * 1024 ? "met" : "MISSED");
  // With an error code remove_all does not throw, so leftovers cannot fail a finished benchmark.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
