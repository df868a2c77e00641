// Checks the Windows build's libraries (scripts/windows-deps) end to end in
// one executable that runs under Wine: an HTTPS round trip on loopback
// (cpp-httplib server, libcurl client, OpenSSL on both sides, a certificate
// made here and trusted through the CA file while the Windows store is on
// too), SHA-256, a zip written and read back, RE2, fmt, libfyaml, JSON, and
// libpq (a refused connection, and with TANDARU_TEST_PG* set a query against
// that server). Prints one line per check; exits 1 when any fails.
#include <curl/curl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <libfyaml.h>
#include <libpq-fe.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <re2/re2.h>
#include <zip.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace {

// Every check adds its failures here instead of stopping the run, so one broken library doesn't
// hide the results of the others. main turns the total into the exit code.
int g_failures = 0;

// The detail is printed on success too, so it may hold a version or a library's "no error" text.
// The colon appears only when there is a detail.
void check(const std::string& name, bool ok, const std::string& detail = "") {
  std::printf("%s %s%s%s\n", ok ? "ok  " : "FAIL", name.c_str(), detail.empty() ? "" : ": ", detail.c_str());
  if (!ok) ++g_failures;
}

// Each byte gives two lower-case digits with a leading zero kept, so 0x0a becomes "0a" and a
// 32-byte digest 64 characters.
std::string hex(const unsigned char* data, size_t size) {
  std::string out;
  for (size_t i = 0; i < size; ++i) out += fmt::format("{:02x}", data[i]);
  return out;
}

void check_sha256() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const std::string input = "abc";
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha256(), nullptr);
  check("openssl sha256", hex(digest, size) == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A self-signed certificate for 127.0.0.1, written as PEM files.
bool make_certificate(const std::filesystem::path& cert_file, const std::filesystem::path& key_file) {
  // The smart pointers free key and certificate on every early return below.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                                          EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return false;
  // X.509 versions count from zero: 2 means version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Validity starts a minute in the past, so a small clock difference can't make the certificate
  // "not yet valid", and ends an hour from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name, and the certificate's own key signs it below, which
  // makes it self-signed.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // The client connects to an IP address, so the alternative name must be an IP entry. CA:TRUE
  // lets the same certificate stand as its own authority in the CA file.
  for (const char* ext : {"subjectAltName=IP:127.0.0.1", "basicConstraints=critical,CA:TRUE"}) {
    std::string text = ext;
    // Splits at the first equals sign: "basicConstraints=critical,CA:TRUE" gives the name
    // "basicConstraints" and the value "critical,CA:TRUE".
    auto eq = text.find('=');
    X509_EXTENSION* e = X509V3_EXT_conf(nullptr, &ctx, text.substr(0, eq).c_str(), text.substr(eq + 1).c_str());
    if (e == nullptr) return false;
    // X509_add_ext stores a copy, so the extension made here still has to be freed. Position -1
    // appends.
    X509_add_ext(cert.get(), e, -1);
    X509_EXTENSION_free(e);
  }
  // Signing comes last because the signature covers all the fields set above; a later change would
  // invalidate it.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return false;
  std::unique_ptr<FILE, decltype(&std::fclose)> cf(std::fopen(cert_file.string().c_str(), "wb"), std::fclose);
  std::unique_ptr<FILE, decltype(&std::fclose)> kf(std::fopen(key_file.string().c_str(), "wb"), std::fclose);
  // The key is written without a cipher, so the server can load it without a password. Both files
  // are closed on return, before check_https opens them.
  return cf && kf && PEM_write_X509(cf.get(), cert.get()) == 1 &&
         PEM_write_PrivateKey(kf.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

// libcurl calls this once per piece of the body. Returning anything but the number of bytes
// received would make it abort the transfer.
size_t append_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

void check_https(const std::filesystem::path& dir) {
  const auto cert_file = dir / "cert.pem";
  const auto key_file = dir / "key.pem";
  // Both early returns happen before the server thread starts, so there is nothing to stop or
  // join.
  if (!make_certificate(cert_file, key_file)) return check("openssl certificate", false);
  httplib::SSLServer server(cert_file.string().c_str(), key_file.string().c_str());
  if (!server.is_valid()) return check("httplib tls server", false);
  server.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    // Larger than the 16 KB libcurl normally hands over at once, so the body only matches if
    // append_body joins several pieces in order.
    res.set_content(std::string(100000, 'x'), "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  // The socket listens from bind_to_any_port on: a request made before the
  // server thread runs waits in the backlog.
  std::thread serving([&server] { server.listen_after_bind(); });

  // Both fetches differ only in the CA file, so a different outcome can only come from trust in
  // the certificate.
  auto fetch = [&](bool with_ca_file, std::string& body) {
    CURL* curl = curl_easy_init();
    const std::string url = fmt::format("https://127.0.0.1:{}/hello", port);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    if (with_ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, cert_file.string().c_str());
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    // The time limits turn a stuck connection into a failed check instead of a hanging run.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return code;
  };
  std::string body;
  CURLcode code = fetch(true, body);
  check("curl https with the CA file beside the Windows store", code == CURLE_OK && body == std::string(100000, 'x'),
        curl_easy_strerror(code));
  std::string untrusted;
  code = fetch(false, untrusted);
  // Only the verification error counts; a timeout or a refused connection would fail this check as
  // well.
  check("curl refuses a certificate nobody trusts", code == CURLE_PEER_FAILED_VERIFICATION, curl_easy_strerror(code));
  // Stopping makes listen_after_bind return so that join can finish. The thread uses the local
  // server and must end before it is destroyed.
  server.stop();
  serving.join();
}

void check_zip(const std::filesystem::path& dir) {
  const std::string path = (dir / "t.zip").string();
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  // Pads "zipped" with 34 blanks on the left to 40 bytes, a run that deflate can shorten.
  const std::string text = fmt::format("{:>40}", "zipped");
  // The last argument leaves the buffer with the caller. libzip reads it only in zip_close, so
  // text must live until then.
  zip_source_t* source = zip_source_buffer(archive, text.data(), text.size(), 0);
  bool ok = archive != nullptr && zip_file_add(archive, "a.txt", source, ZIP_FL_ENC_UTF_8) == 0 &&
            zip_set_file_compression(archive, 0, ZIP_CM_DEFLATE, 9) == 0 && zip_close(archive) == 0;
  std::string read_back;
  if (ok) {
    archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
    zip_file_t* file = archive == nullptr ? nullptr : zip_fopen(archive, "a.txt", 0);
    // Room for more than the 40 bytes expected, so surplus data would show up in the comparison.
    char buf[64];
    zip_int64_t n = file == nullptr ? -1 : zip_fread(file, buf, sizeof buf);
    if (n > 0) read_back.assign(buf, static_cast<size_t>(n));
    if (file != nullptr) zip_fclose(file);
    if (archive != nullptr) zip_close(archive);
  }
  check("libzip deflate round trip", ok && read_back == text);
}

void check_text_libraries() {
  std::string word;
  // The whole text has to match: the group takes "addon", and \w+ takes "name_42" after the
  // hyphen.
  check("re2", RE2::FullMatch("addon-name_42", R"(([a-z]+)-\w+)", &word) && word == "addon");
  check("fmt", fmt::format("{:>6}|{:<4}|{:.2f}", "ab", 7, 3.14159) == "    ab|7   |3.14");
  const std::string yaml = "dist_url: https://example.test\nlist: [1, 2]\n";
  fy_document* doc = fy_document_build_from_string(nullptr, yaml.data(), yaml.size());
  const char* value = nullptr;
  size_t len = 0;
  fy_node* node =
      doc == nullptr ? nullptr : fy_node_by_path(fy_document_root(doc), "/dist_url", FY_NT, FYNWF_DONT_FOLLOW);
  // The value points into the document and has no terminating null, so it is compared by length
  // and before the document is destroyed.
  if (node != nullptr) value = fy_node_get_scalar(node, &len);
  check("libfyaml", value != nullptr && std::string(value, len) == "https://example.test");
  if (doc != nullptr) fy_document_destroy(doc);
  // ordered_json keeps "b" before "a" as written; the default json type would sort the keys and
  // fail the comparison.
  auto json = nlohmann::ordered_json::parse(R"({"b": 1, "a": [true, null]})");
  check("nlohmann json", json.dump() == R"({"b":1,"a":[true,null]})");
  check("zlib", std::string(zlibVersion()).rfind("1.", 0) == 0);
  curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  check("curl features", (info->features & CURL_VERSION_SSL) != 0 && (info->features & CURL_VERSION_LIBZ) != 0,
        fmt::format("{} {}", info->version, info->ssl_version));
}

void check_libpq() {
  // The number is major times 10000 plus minor, so 150004 is 15.4 and the minimum here is 15.0.
  check("libpq version", PQlibVersion() >= 150000, std::to_string(PQlibVersion()));
  // A port nothing listens on: the connection fails with a message.
  httplib::Server probe;
  const int closed_port = probe.bind_to_any_port("127.0.0.1");
  probe.stop();
  const std::string refused = fmt::format("host=127.0.0.1 port={} connect_timeout=5 dbname=x user=x", closed_port);
  PGconn* conn = PQconnectdb(refused.c_str());
  check("libpq refused connection", PQstatus(conn) == CONNECTION_BAD && std::string(PQerrorMessage(conn)).size() > 0,
        PQerrorMessage(conn));
  // A failed connection still yields an object holding its status and message, and it must be
  // released too.
  PQfinish(conn);
  const char* host = std::getenv("TANDARU_TEST_PGHOST");
  const char* port = std::getenv("TANDARU_TEST_PGPORT");
  const char* user = std::getenv("TANDARU_TEST_PGUSER");
  const char* password = std::getenv("TANDARU_TEST_PGPASSWORD");
  // All four variables are needed; if one is unset the query is skipped without counting as a
  // failure.
  if (host == nullptr || port == nullptr || user == nullptr || password == nullptr) {
    std::printf("skip libpq query: TANDARU_TEST_PG* not set\n");
    return;
  }
  // The two arrays are read in parallel up to the null, so entries must be added to both at the
  // same position.
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", nullptr};
  const char* values[] = {host, port, user, password, "postgres", "prefer", nullptr};
  conn = PQconnectdbParams(keys, values, 0);
  // Without a connection the result stays null, which fails the check and prints the connection's
  // message. PQclear accepts null.
  PGresult* result = PQstatus(conn) == CONNECTION_OK ? PQexec(conn, "SELECT 40 + 2") : nullptr;
  check("libpq query",
        result != nullptr && PQresultStatus(result) == PGRES_TUPLES_OK && std::string(PQgetvalue(result, 0, 0)) == "42",
        PQerrorMessage(conn));
  PQclear(result);
  PQfinish(conn);
}

}  // namespace

int main() {
  // Has to run before check_https starts a thread, since global set-up may not be thread-safe.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The clock value in the name gives each run its own folder.
  auto dir = std::filesystem::temp_directory_path() /
             fmt::format("tandaru-link-check-{}", std::chrono::steady_clock::now().time_since_epoch().count());
  std::filesystem::create_directories(dir);
  check_sha256();
  check_text_libraries();
  check_zip(dir);
  check_https(dir);
  check_libpq();
  std::error_code ec;
  // With the error code a failed removal doesn't throw, and the exit code still depends on the
  // checks alone.
  std::filesystem::remove_all(dir, ec);
  curl_global_cleanup();
  std::printf("%d failed\n", g_failures);
  return g_failures == 0 ? 0 : 1;
}
