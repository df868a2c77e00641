// Publishes a generated addon tree (about 200 MB in 5,000 files, text and
// binary mixed) with `tandaru addon publish` to a fake platform served by this
// process on 127.0.0.1, and, alternating, with `zip -r -q -6` followed by a
// `curl -F` upload of the same form. Prints the time ratio and the tool's peak
// memory against the archive size.
//
//   publish_bench [--files N] [--megabytes M] [--rounds R]
//   publish_bench --serve SECONDS [--files N] [--megabytes M]
//       sets everything up, prints the environment and the two commands for an
//       outside timer, and serves for that long
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_util.hpp"

namespace {

// A bearer token that expires in 2100 (the platform here does not check it).
constexpr const char* kToken = "eyJhbGciOiJub25lIn0.eyJleHAiOjQxMDI0NDQ4MDB9.sig";
constexpr const char* kUploadPath = "/api/v1/integration/addons/upload";

// The fake platform: takes uploads as a stream, keeping only what it checks.
class Platform {
 public:
  Platform() {
    m_server.Post(kUploadPath,
                  [this](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
                    std::string part, key;
                    uint64_t zip_bytes = 0;
                    reader(
                        [&](const httplib::MultipartFormData& file) {
                          part = file.name;
                          return true;
                        },
                        [&](const char* data, size_t n) {
                          if (part == "zipfile") zip_bytes += n;
                          if (part == "addonkey") key.append(data, n);
                          return true;
                        });
                    {
                      std::lock_guard lock(m_mutex);
                      m_zip_bytes = zip_bytes;
                      m_key = key;
                    }
                    res.status = 201;
                  });
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
  }
  ~Platform() {
    m_server.stop();
    m_thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  // The zip part's size and the key of the last upload; cleared by reading.
  std::pair<uint64_t, std::string> take_last() {
    std::lock_guard lock(m_mutex);
    return {std::exchange(m_zip_bytes, 0), std::exchange(m_key, "")};
  }

 private:
  httplib::Server m_server;
  int m_port = 0;
  std::thread m_thread;
  std::mutex m_mutex;
  uint64_t m_zip_bytes = 0;
  std::string m_key;
};

void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A home folder with one active profile on the platform and a valid session.
void write_state(const std::string& home, const std::string& url) {
  std::string state = home + "/.tandaru";
  std::filesystem::create_directories(state + "/tokens");
  ::chmod((state + "/tokens").c_str(), 0700);
  write(state + "/profiles.json", R"([{"name":"bench","url":")" + url + R"(","sso_url":")" + url +
                                      R"(","realm":"main","client_id":"cli","active":true}])");
  write(state + "/tokens/bench.json", std::string(R"({"access_token":")") + kToken + R"(","refresh_token":")" + kToken +
                                          R"(","token_type":"Bearer"})");
  ::chmod((state + "/tokens/bench.json").c_str(), 0600);
}

std::string baseline_script(const std::string& zip_path, const std::string& url) {
  return "rm -f " + zip_path + " && zip -r -q -6 " + zip_path +
         " . && curl -sS -f -o /dev/null -H 'Authorization: Bearer " + kToken +
         "' -H 'x-active-tenant: bench' -F 'zipfile=@" + zip_path +
         ";filename=addon.zip;type=application/octet-stream' -F addonkey=bench " + url + kUploadPath;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 5000;
  uint64_t megabytes = 200;
  int rounds = 3;
  int serve_seconds = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--files") files = std::atoi(argv[i + 1]);
    if (a == "--megabytes") megabytes = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (a == "--serve") serve_seconds = std::atoi(argv[i + 1]);
  }

  char tmpl[] = "/tmp/publish-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string base = tmpl;
  std::string tree = base + "/addon";
  std::string home = base + "/home";
  std::string zip_path = base + "/baseline.zip";
  std::string tenant_file = base + "/tenant.txt";
  std::string out_file = base + "/out.txt";
  std::printf("generating %d files, about %llu MB ...\n", files, static_cast<unsigned long long>(megabytes));
  std::fflush(stdout);
  bench::generate_tree(tree, files, megabytes << 20);
  Platform platform;
  write_state(home, platform.url());
  write(tenant_file, "bench\n");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("NO_COLOR", "1", 1);

  if (serve_seconds > 0) {
    std::printf("export HOME=%s\ncd %s\n", home.c_str(), tree.c_str());
    std::printf("tool: sh -c '%s addon publish . < %s'\n", TANDARU_BIN, tenant_file.c_str());
    std::printf("baseline: sh -c \"%s\"\n", baseline_script(zip_path, platform.url()).c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(serve_seconds));
    std::filesystem::remove_all(base);
    return 0;
  }

  std::vector<double> ours_t, base_t;
  long ours_rss = 0, base_rss = 0;
  uint64_t archive_size = 0;
  int failures = 0;
  for (int r = 0; r < rounds; ++r) {
    bench::Run ours = bench::run_process({TANDARU_BIN, "addon", "publish", tree}, "", out_file, tenant_file);
    auto [ours_bytes, ours_key] = platform.take_last();
    std::ifstream out_in(out_file);
    std::string out((std::istreambuf_iterator<char>(out_in)), std::istreambuf_iterator<char>());
    bool ours_ok = ours.status == 0 && ours_key == "bench" && ours_bytes > 0 &&
                   out.find("✅ Addon published successfully!") != std::string::npos;
    if (!ours_ok) std::fprintf(stderr, "tandaru addon publish failed:\n%s\n", out.c_str());
    archive_size = ours_bytes;
    bench::Run base_run = bench::run_process({"sh", "-c", baseline_script(zip_path, platform.url())}, tree, "");
    auto [base_bytes, base_key] = platform.take_last();
    if (!ours_ok || base_run.status != 0 || base_key != "bench" || base_bytes == 0) ++failures;
    ours_t.push_back(ours.seconds);
    base_t.push_back(base_run.seconds);
    ours_rss = std::max(ours_rss, ours.max_rss_kb);
    base_rss = std::max(base_rss, base_run.max_rss_kb);
    std::printf("round %d: tandaru addon publish %.3f s (%ld MB peak), zip -6 + curl %.3f s (%ld MB peak)\n", r + 1,
                ours.seconds, ours.max_rss_kb / 1024, base_run.seconds, base_run.max_rss_kb / 1024);
    std::fflush(stdout);
  }
  std::filesystem::remove_all(base);
  if (failures != 0) {
    std::printf("FAILED: a publishing run did not succeed\n");
    return 1;
  }

  double ratio = bench::median(ours_t) / bench::median(base_t);
  double archive_mb = static_cast<double>(archive_size) / 1048576.0;
  double peak_mb = static_cast<double>(ours_rss) / 1024.0;
  double limit_mb = 1.2 * archive_mb + 30.0;
  std::printf("archive: %.1f MB\n", archive_mb);
  std::printf("time: tandaru addon publish %.3f s, zip -r -q -6 + curl -F %.3f s, ratio %.2fx\n", bench::median(ours_t),
              bench::median(base_t), ratio);
  std::printf("peak memory: %.1f MB = %.2fx archive (limit 1.2x + 30 MB = %.1f MB); zip + curl peak %.1f MB\n", peak_mb,
              peak_mb / archive_mb, limit_mb, static_cast<double>(base_rss) / 1024.0);
  bool ok = peak_mb <= limit_mb;
  std::printf("%s\n", ok ? "PASS" : "MISS");
  return ok ? 0 : 1;
}
