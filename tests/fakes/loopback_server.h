// A cpp-httplib server on 127.0.0.1 (or another loopback address) at a port
// the system picks, serving on a thread of its own from construction to
// destruction. Tests register their routes in the setup function, before the
// first request can arrive.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace bm::fakes {

// Stops a server whose accept loop runs on `thread` and joins the thread. A
// stop issued before the loop has started is lost and the join would wait for
// ever, which a busy machine makes likely for a test that never calls the
// server; so wait (up to 5 s) for the loop first.
inline void stop_and_join(httplib::Server& server, std::thread& thread) {
  for (int i = 0; i < 5000 && !server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server.stop();
  if (thread.joinable()) thread.join();
}

class LoopbackServer {
 public:
  // `host` is an address of this machine: "127.0.0.2", "::1". `port` 0 lets
  // the system pick; another asks for that one (a server coming back where
  // it was), and port() is -1 when it cannot be had.
  explicit LoopbackServer(const std::function<void(httplib::Server&)>& setup, std::string host = "127.0.0.1",
                          int port = 0)
      : host_(std::move(host)) {
    setup(server_);
    // Keep-alive past Debian's default of 5 requests per connection.
    server_.set_keep_alive_max_count(1000);
    // The socket listens once bound, so requests queue until the thread accepts.
    port_ = port == 0 ? server_.bind_to_any_port(host_) : (server_.bind_to_port(host_, port) ? port : -1);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LoopbackServer() { stop_and_join(server_, thread_); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string origin() const { return "http://" + authority(); }
  std::string authority() const {
    return (host_.find(':') == std::string::npos ? host_ : "[" + host_ + "]") + ":" + std::to_string(port_);
  }
  std::string url(const std::string& path) const { return origin() + path; }

 private:
  std::string host_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace bm::fakes
