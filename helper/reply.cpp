// Writing reply lines straight to file descriptor 1 so that each line reaches
// the parent the moment it is complete, whatever stdio buffering is in force.
#include "helper/reply.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace bm::helper {
namespace {

void write_all(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader has gone; nothing else can be done
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_unlocked(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::fflush(stdout);  // nothing may overtake what stdio still holds
  write_all(line);
}

Json error_line(std::string_view message) {
  Json line = Json::object();
  line["type"] = "error";
  line["message"] = std::string(message);
  return line;
}

}  // namespace

std::mutex& out_lock() {
  static std::mutex* lock = new std::mutex;  // never released: threads may write at exit
  return *lock;
}

void write_line(const Json& line) {
  std::lock_guard guard(out_lock());
  write_unlocked(json_text(line));
}

void write_raw_line(std::string_view text) {
  std::lock_guard guard(out_lock());
  write_unlocked(text);
}

int fail(std::string_view message) {
  write_unlocked(json_text(error_line(message)));
  return 1;
}

void fail_now(std::string_view message) {
  fail(message);
  std::_Exit(1);
}

std::string read_all_stdin() {
  std::string all;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  return all;
}

}  // namespace bm::helper
