// A loopback model server that answers every POST (an OpenAI-compatible
// /v1/chat/completions, Groq's /openai/v1/..., Anthropic's /v1/messages). Each request is answered with the scripted
// status and body pieces, written one at a time; a piece may wait until the
// test opens the gate, so a test can cancel while the server is silent. It
// records what each request carried.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/loopback_server.h"

namespace bm::fakes {

struct SeenChatRequest {
  std::string path;
  std::string body;
  std::optional<std::string> authorization;
  // The headers Anthropic's API reads.
  std::optional<std::string> api_key;
  std::optional<std::string> anthropic_version;
  std::optional<std::string> content_type;
  std::string method;  // kept in every_request()
};

class ChatServer {
 public:
  struct Reply {
    int status = 200;
    std::vector<std::string> pieces;
    // Before this piece, wait until the gate opens (none: never wait).
    std::optional<size_t> wait_before;
    // Wait at the gate before even the status line goes out.
    bool wait_before_head = false;
    // Time between two pieces.
    std::chrono::milliseconds pause{0};
    // What the reply says it is (a router's page, a completion sent whole).
    std::string content_type = "text/event-stream";
  };

  ChatServer()
      : server_([this](httplib::Server& s) {
          s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            std::lock_guard g(mu_);
            SeenChatRequest any{req.path, {}};
            if (req.has_header("Authorization")) any.authorization = req.get_header_value("Authorization");
            any.method = req.method;
            every_.push_back(std::move(any));
            return httplib::Server::HandlerResponse::Unhandled;
          });
          s.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
        }) {}
  ~ChatServer() { open_gate(); }

  std::string base_url() const { return server_.url("/v1"); }
  std::string url(const std::string& path) const { return server_.url(path); }
  int port() const { return server_.port(); }

  void set_reply(Reply reply) {
    std::lock_guard g(mu_);
    reply_ = std::move(reply);
  }
  void open_gate() {
    std::lock_guard g(mu_);
    gate_open_ = true;
    cv_.notify_all();
  }
  std::vector<SeenChatRequest> seen() const {
    std::lock_guard g(mu_);
    return seen_;
  }
  // Every request of any method, answered or not (a GET of /models is
  // answered 404), with its method, path and Authorization only.
  std::vector<SeenChatRequest> every_request() const {
    std::lock_guard g(mu_);
    return every_;
  }
  // Waits until the server has reached its gate (the pieces before it went out).
  bool wait_at_gate(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, limit, [this] { return at_gate_; });
  }

  // One "data:" line of a chat-completions event carrying text.
  static std::string text_event(const std::string& text) {
    nlohmann::json e = {{"choices", nlohmann::json::array({{{"delta", {{"content", text}}}}})}};
    return "data: " + e.dump() + "\n\n";
  }
  // One "data:" line of an Anthropic Messages event carrying text.
  static std::string messages_text_event(const std::string& text) {
    nlohmann::json e = {{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", text}}}};
    return "event: content_block_delta\ndata: " + e.dump() + "\n\n";
  }
  static std::string usage_event(uint64_t prompt, uint64_t completion) {
    nlohmann::json e = {{"choices", nlohmann::json::array()},
                        {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", completion}}}};
    return "data: " + e.dump() + "\n\n";
  }
  // A whole answer streamed as one event per piece, then [DONE].
  static Reply answer(const std::vector<std::string>& texts) {
    Reply r;
    for (const auto& t : texts) r.pieces.push_back(text_event(t));
    r.pieces.push_back("data: [DONE]\n\n");
    return r;
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    Reply reply;
    {
      std::lock_guard g(mu_);
      SeenChatRequest seen{req.path, req.body};
      auto header = [&req](const char* name) -> std::optional<std::string> {
        if (!req.has_header(name)) return std::nullopt;
        return req.get_header_value(name);
      };
      seen.authorization = header("Authorization");
      seen.api_key = header("x-api-key");
      seen.anthropic_version = header("anthropic-version");
      seen.content_type = header("Content-Type");
      seen_.push_back(std::move(seen));
      reply = reply_;
    }
    if (reply.wait_before_head) wait_at_gate_inside();
    res.status = reply.status;
    res.set_chunked_content_provider(
        reply.content_type, [this, reply, next = size_t{0}](size_t, httplib::DataSink& sink) mutable {
          if (next < reply.pieces.size()) {
            if (reply.wait_before && *reply.wait_before == next) wait_at_gate_inside();
            if (next > 0 && reply.pause.count() > 0) std::this_thread::sleep_for(reply.pause);
            const std::string& piece = reply.pieces[next++];
            // A chunk of no bytes would end the chunked body early.
            return piece.empty() || sink.write(piece.data(), piece.size());
          }
          sink.done();
          return true;
        });
  }

  void wait_at_gate_inside() {
    std::unique_lock g(mu_);
    at_gate_ = true;
    cv_.notify_all();
    cv_.wait(g, [this] { return gate_open_; });
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Reply reply_;
  bool gate_open_ = false;
  bool at_gate_ = false;
  std::vector<SeenChatRequest> seen_;
  std::vector<SeenChatRequest> every_;
  LoopbackServer server_;
};

}  // namespace bm::fakes
