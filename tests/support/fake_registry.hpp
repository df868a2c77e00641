#pragma once
// A container registry's REST API over HTTPS on 127.0.0.1, answering the
// current-account request, with a self-signed certificate for "localhost"
// that the tests name as the CA file.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/process.hpp"
#include "support/temp_dir.hpp"

namespace tandaru::test {

// A self-signed certificate for "localhost", made once per test run.
struct Cert {
  test::TempDir dir;
  std::string cert = dir / "cert.pem";
  std::string key = dir / "key.pem";
  Cert() {
    SystemProcessRunner runner{Env(std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}})};
    Command cmd;
    cmd.program = "openssl";
    cmd.args = {"req",
                "-x509",
                "-newkey",
                "ec",
                "-pkeyopt",
                "ec_paramgen_curve:prime256v1",
                "-nodes",
                "-keyout",
                key,
                "-out",
                cert,
                "-days",
                "1",
                "-subj",
                "/CN=localhost",
                "-addext",
                "subjectAltName=DNS:localhost"};
    cmd.out = Stream::kCapture;
    cmd.err = Stream::kCapture;
    auto r = runner.run(cmd);
    EXPECT_TRUE(r && r->ok()) << (r ? r->err : r.error().message());
  }
};
inline const Cert& cert() {
  static Cert c;
  return c;
}

// An HTTPS registry on 127.0.0.1 answering the current-account request.
struct Registry {
  httplib::SSLServer server{cert().cert.c_str(), cert().key.c_str()};
  std::thread thread;
  int port = 0;
  std::mutex mu;
  std::string authorization;
  Registry(int status, std::string body) {
    server.Get("/api/v2.0/users/current", [this, status, body](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu);
      authorization = req.get_header_value("Authorization");
      res.status = status;
      res.set_content(body, "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Registry() {
    server.stop();
    thread.join();
  }
  std::string host() const { return "localhost:" + std::to_string(port); }
};

}  // namespace tandaru::test
