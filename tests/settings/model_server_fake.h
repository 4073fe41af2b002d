// A loopback model server under "/v1" whose routes a test switches one by one:
// /models, /audio/transcriptions (POST and GET apart), /embeddings (POST and
// GET apart) and a streamed /chat/completions that answers a text, fails
// with a status, or stays silent until the fake is destroyed. Every route
// answers 404 until it is set; one route may drip instead, a byte at a time,
// until the client lets go. It records what each request carried.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/loopback_server.h"

namespace bm::fakes {

class ModelServerFake {
 public:
  struct Answer {
    int status = 404;
    std::string body;
  };
  struct Seen {
    std::string method;
    std::string path;
    std::string authorization;
    std::string body;  // JSON bodies
    // Multipart fields of an upload; the file part by its name and type.
    std::string model;
    std::string response_format;
    std::string file_name;
    std::string file_type;
    size_t file_bytes = 0;
    std::string content_type;  // the request's, with a form's boundary
  };

  // Listens on `host`, an address of this machine.
  explicit ModelServerFake(std::string host = "127.0.0.1")
      : server_(
            [this](httplib::Server& s) {
              auto route = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
              s.Get(R"(/v1/.*)", route);
              s.Post(R"(/v1/.*)", route);
            },
            std::move(host)) {}
  ~ModelServerFake() { release_silent(); }

  std::string base_url() const { return server_.url("/v1"); }
  std::string authority() const { return server_.authority(); }
  int port() const { return server_.port(); }

  Answer models, speech_post, speech_get, embed_post, embed_get;
  // The chat answer's text; none with chat_status 200 means silence.
  std::optional<std::string> chat_text;
  int chat_status = 404;
  // The route (as "/models") whose POST or GET answers 200 and then one
  // byte every drip_pause for as long as the client reads.
  std::string dripping;
  std::chrono::milliseconds drip_pause{50};

  // Routes are set before the check runs and read by the server's thread.
  void set(std::function<void(ModelServerFake&)> change) {
    std::lock_guard g(mu_);
    change(*this);
  }
  std::vector<Seen> seen() const {
    std::lock_guard g(mu_);
    return seen_;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& s : seen()) out.push_back(s.method + " " + s.path);
    return out;
  }

  static std::string vector_reply(size_t width) {
    nlohmann::json v = nlohmann::json::array();
    for (size_t i = 0; i < width; ++i) v.push_back(0.5 / static_cast<double>(i + 1));
    return nlohmann::json{{"data", {{{"index", 0}, {"embedding", v}}}}}.dump();
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock g(mu_);
    Seen seen{req.method, req.path, req.get_header_value("Authorization")};
    seen.content_type = req.get_header_value("Content-Type");
    if (req.is_multipart_form_data()) {
      seen.model = req.get_file_value("model").content;
      seen.response_format = req.get_file_value("response_format").content;
      auto file = req.get_file_value("file");
      seen.file_name = file.filename;
      seen.file_type = file.content_type;
      seen.file_bytes = file.content.size();
    } else {
      seen.body = req.body;
    }
    seen_.push_back(seen);
    std::string route = req.path.substr(3);
    bool post = req.method == "POST";
    if (route == dripping) {
      res.status = 200;
      res.set_chunked_content_provider("text/event-stream", [pause = drip_pause](size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(pause);
        return sink.write(" ", 1);
      });
      return;
    }
    Answer answer;
    if (route == "/models") answer = models;
    if (route == "/audio/transcriptions") answer = post ? speech_post : speech_get;
    if (route == "/embeddings") answer = post ? embed_post : embed_get;
    if (route == "/chat/completions" && post) {
      if (chat_status == 200 && !chat_text) {
        cv_.wait(g, [this] { return released_; });
        return;
      }
      answer.status = chat_status;
      if (chat_status == 200) {
        nlohmann::json event = {{"choices", nlohmann::json::array({{{"delta", {{"content", *chat_text}}}}})}};
        answer.body = "data: " + event.dump() + "\n\ndata: [DONE]\n\n";
        res.status = 200;
        res.set_content(answer.body, "text/event-stream");
        return;
      }
    }
    res.status = answer.status;
    res.set_content(answer.body, "application/json");
  }

  void release_silent() {
    std::lock_guard g(mu_);
    released_ = true;
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<Seen> seen_;
  LoopbackServer server_;  // last: stopped before the members its handlers use
};

}  // namespace bm::fakes
