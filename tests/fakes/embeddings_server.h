// A loopback model server with an OpenAI-compatible /embeddings route: each
// input gets a deterministic unit vector of the configured width (made from a
// hash of its text), and a test can replace the reply of every request with
// its own status and body. It records what each request carried.
#pragma once

#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/loopback_server.h"

namespace bm::fakes {

struct SeenEmbeddingsRequest {
  std::vector<std::string> inputs;
  std::string model;
  std::string authorization;
};

class EmbeddingsServer {
 public:
  struct Scripted {
    int status = 200;
    std::string body;
  };
  // Given the request number (from 0) and its inputs; none: the normal reply.
  using Script = std::function<std::optional<Scripted>(size_t n, const std::vector<std::string>& inputs)>;

  // `port` 0: one the system picks; another: that one (see LoopbackServer).
  explicit EmbeddingsServer(size_t width, int port = 0)
      : width_(width),
        server_([this](httplib::Server& s) {
          s.Post("/v1/embeddings", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
        }, "127.0.0.1", port) {}

  std::string base_url() const { return server_.url("/v1"); }
  int port() const { return server_.port(); }

  void set_width(size_t width) {
    std::lock_guard g(mu_);
    width_ = width;
  }
  void set_script(Script script) {
    std::lock_guard g(mu_);
    script_ = std::move(script);
  }
  // Runs inside the handler before the reply is made (a test can change the
  // archive while "the server computes").
  void set_before_reply(std::function<void(size_t n)> hook) {
    std::lock_guard g(mu_);
    before_reply_ = std::move(hook);
  }
  std::vector<SeenEmbeddingsRequest> seen() const {
    std::lock_guard g(mu_);
    return seen_;
  }

  // The vector this server gives a text (before any script).
  static std::vector<float> vector_for(const std::string& text, size_t width) {
    std::vector<float> v(width);
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
    double norm = 0;
    for (size_t i = 0; i < width; ++i) {
      h = h * 6364136223846793005ULL + 1442695040888963407ULL;
      v[i] = static_cast<float>(static_cast<int64_t>(h >> 33) % 1000) / 1000.0f + 0.001f;
      norm += double(v[i]) * v[i];
    }
    for (auto& x : v) x = static_cast<float>(x / std::sqrt(norm));
    return v;
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    SeenEmbeddingsRequest seen;
    if (body.is_object()) {
      seen.model = body.value("model", "");
      for (const auto& s : body.value("input", nlohmann::json::array())) seen.inputs.push_back(s.get<std::string>());
    }
    seen.authorization = req.get_header_value("Authorization");
    Script script;
    std::function<void(size_t)> hook;
    size_t n, width;
    {
      std::lock_guard g(mu_);
      n = seen_.size();
      seen_.push_back(seen);
      script = script_;
      hook = before_reply_;
      width = width_;
    }
    if (hook) hook(n);
    if (script) {
      if (auto s = script(n, seen.inputs)) {
        res.status = s->status;
        res.set_content(s->body, "application/json");
        return;
      }
    }
    nlohmann::json data = nlohmann::json::array();
    for (size_t i = 0; i < seen.inputs.size(); ++i)
      data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", vector_for(seen.inputs[i], width)}});
    res.set_content(nlohmann::json{{"object", "list"}, {"data", data}, {"model", seen.model}}.dump(),
                    "application/json");
  }

  mutable std::mutex mu_;
  size_t width_;
  Script script_;
  std::function<void(size_t)> before_reply_;
  std::vector<SeenEmbeddingsRequest> seen_;
  LoopbackServer server_;
};

}  // namespace bm::fakes
