// A loopback stand-in for the user's HTTP proxy: it records every request it
// is sent (the target a client asked it for and the key that came along) and
// answers each with 502, so a client that goes through it fails at once.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tests/fakes/loopback_server.h"

namespace bm::fakes {

class RecordingProxy {
 public:
  struct Seen {
    std::string method;
    std::string target;         // the whole address, as a proxy is asked for it
    std::string authorization;  // the key the client sent along, if any
  };

  RecordingProxy()
      : server_([this](httplib::Server& s) {
          s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            {
              std::lock_guard g(mu_);
              seen_.push_back({req.method, req.target, req.get_header_value("authorization")});
            }
            res.status = 502;
            res.set_content("proxy", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
          });
        }) {}

  // The value for http_proxy.
  std::string origin() const { return server_.origin(); }
  std::vector<Seen> seen() const {
    std::lock_guard g(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  LoopbackServer server_;  // last: stopped before the members its handler uses
};

}  // namespace bm::fakes
