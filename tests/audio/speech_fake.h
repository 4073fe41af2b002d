// A loopback stand-in for a speech service: answers each path with the reply
// the test set (status, body) and records every request as it arrived (method,
// target with its query, headers, a plain body), a multipart body as its
// parts in their order on the wire.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/fakes/loopback_server.h"

namespace bm::audio::testing {

struct WirePart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string data;
};

struct SeenRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::multimap<std::string, std::string, httplib::detail::ci> headers;
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }

  // The multipart parts in the order they came; empty for a plain body.
  std::vector<WirePart> wire_parts;
  const std::vector<WirePart>& parts() const { return wire_parts; }
  std::vector<std::string> part_names() const {
    std::vector<std::string> names;
    for (const auto& p : parts()) names.push_back(p.name);
    return names;
  }
  std::string part(const std::string& name) const {
    for (const auto& p : parts())
      if (p.name == name) return p.data;
    return "<none>";
  }
};

struct CannedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::string location;  // for redirects
};

class SpeechFake {
 public:
  SpeechFake()
      : server_([this](httplib::Server& s) {
          auto record = [this](const httplib::Request& req, std::string body, std::vector<WirePart> parts,
                               httplib::Response& res) {
            std::lock_guard lock(mu_);
            SeenRequest seen;
            seen.method = req.method;
            seen.target = req.target;
            for (const auto& [k, v] : req.headers) seen.headers.emplace(k, v);
            seen.body = std::move(body);
            seen.wire_parts = std::move(parts);
            seen_.push_back(std::move(seen));
            auto it = replies_.find(req.path);
            CannedReply r = it == replies_.end() ? CannedReply{404, "{}"} : it->second;
            res.status = r.status;
            if (!r.location.empty()) res.set_header("Location", r.location);
            res.set_content(r.body, r.content_type);
          };
          s.Get(".*", [record](const httplib::Request& req, httplib::Response& res) { record(req, req.body, {}, res); });
          // The raw body, multipart or not, exactly as it came.
          s.Post(".*", [record](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
            std::string body;
            std::vector<WirePart> parts;
            if (req.is_multipart_form_data()) {
              reader(
                  [&](const httplib::MultipartFormData& head) {
                    parts.push_back({head.name, head.filename, head.content_type, {}});
                    return true;
                  },
                  [&](const char* data, size_t len) {
                    parts.back().data.append(data, len);
                    return true;
                  });
            } else {
              reader([&](const char* data, size_t len) {
                body.append(data, len);
                return true;
              });
            }
            record(req, std::move(body), std::move(parts), res);
          });
        }) {}

  void reply(const std::string& path, CannedReply r) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(r);
  }
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string origin() const { return server_.origin(); }
  int port() const { return server_.port(); }

 private:
  mutable std::mutex mu_;
  std::map<std::string, CannedReply> replies_;
  std::vector<SeenRequest> seen_;
  fakes::LoopbackServer server_;  // last: stops before the records go
};

}  // namespace bm::audio::testing
