// The hand-built multipart body: a real HTTP server reads back every part
// under the chosen boundary, and what cannot be framed safely is refused
// with the request left as it was.
#include "net/multipart.h"

#include <gtest/gtest.h>

#include "tests/fakes/loopback_server.h"

namespace bm::net {
namespace {

using namespace std::string_literals;

TEST(MultipartTest, AServerReadsThePartsUnderTheChosenBoundary) {
  std::string type, file, name, model, ctype;
  fakes::LoopbackServer server([&](httplib::Server& s) {
    s.Post("/up", [&](const httplib::Request& req, httplib::Response& res) {
      type = req.get_header_value("Content-Type");
      file = req.get_file_value("file").content;
      name = req.get_file_value("file").filename;
      ctype = req.get_file_value("file").content_type;
      model = req.get_file_value("model").content;
      res.set_content("ok", "text/plain");
    });
  });
  // Binary data with CR LF and dashes inside, as a WAV may hold.
  std::string audio = "RIFF\r\n--\r\n----Brindle\0\xff"s;
  Request r;
  r.method = "POST";
  r.url = server.url("/up");
  ASSERT_TRUE(set_multipart_body(
      r, {{.name = "file", .data = audio, .filename = "audio.wav", .content_type = "audio/wav"}, {.name = "model", .data = "tiny"}},
      "----Brindlemoor0123456789abcdef0123456789abcdef"));
  auto client = HttpClient::create();
  ASSERT_TRUE(client);
  auto reply = client->fetch(r, 1024);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(type, "multipart/form-data; boundary=----Brindlemoor0123456789abcdef0123456789abcdef");
  EXPECT_EQ(file, audio);
  EXPECT_EQ(name, "audio.wav");
  EXPECT_EQ(ctype, "audio/wav");
  EXPECT_EQ(model, "tiny");
}

TEST(MultipartTest, WhatCannotBeFramedIsRefused) {
  struct Case {
    const char* why;
    FormPart part;
    std::string boundary;
  };
  const Case cases[] = {
      {"empty boundary", {.name = "a", .data = "x"}, ""},
      {"long boundary", {.name = "a", .data = "x"}, std::string(71, 'b')},
      {"boundary in data", {.name = "a", .data = "x--B0y"}, "B0"},
      {"quote in name", {.name = "a\"; filename=\"x", .data = "x"}, "B0"},
      {"line feed in type", {.name = "a", .data = "x", .content_type = "text/plain\r\nX: 1"}, "B0"},
      {"file part", {.name = "a", .file = std::filesystem::path("/etc/hostname")}, "B0"},
  };
  for (const Case& c : cases) {
    Request r;
    r.body = "kept";
    EXPECT_FALSE(set_multipart_body(r, {c.part}, c.boundary)) << c.why;
    EXPECT_EQ(r.body, "kept") << c.why;
    EXPECT_TRUE(r.headers.empty()) << c.why;
  }
}

}  // namespace
}  // namespace bm::net
