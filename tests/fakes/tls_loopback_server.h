// A cpp-httplib https server on 127.0.0.1 under a certificate made for the
// test (by the openssl tool) that clients are told to trust in place of the
// system's authorities: how tests play services whose addresses must be https.
#pragma once

#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/child_process.h"
#include "tests/fakes/loopback_server.h"

namespace bm::fakes {

// A self-signed certificate for the address 127.0.0.1 and its key.
inline void make_loopback_certificate(const std::filesystem::path& cert, const std::filesystem::path& key) {
  ChildSpec spec{"/usr/bin/openssl",
                 {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                  "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "2", "-keyout", key.string(),
                  "-out", cert.string()}};
  spec.stdin_mode = ChildStream::Null;
  auto out = run_child(spec, "", ChildLimits{std::chrono::seconds(30)});
  if (!out || !out->exit.success())
    throw std::runtime_error("openssl could not make a certificate: " +
                             (out ? out->stderr_text : out.error().message()));
}

class TlsLoopbackServer {
 public:
  explicit TlsLoopbackServer(const std::function<void(httplib::Server&)>& setup) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bm-tls-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    make_loopback_certificate(ca_file(), dir_ / "key.pem");
    server_ = std::make_unique<httplib::SSLServer>(ca_file().c_str(), (dir_ / "key.pem").c_str());
    if (!server_->is_valid()) throw std::runtime_error("the https server could not load its certificate");
    setup(*server_);
    server_->set_keep_alive_max_count(1000);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  ~TlsLoopbackServer() {
    stop_and_join(*server_, thread_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TlsLoopbackServer(const TlsLoopbackServer&) = delete;
  TlsLoopbackServer& operator=(const TlsLoopbackServer&) = delete;

  int port() const { return port_; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The certificate to trust (it is its own authority).
  std::filesystem::path ca_file() const { return dir_ / "cert.pem"; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace bm::fakes
