// A window host for the sign-in commands' tests (no display here; the
// window itself is proved under Xvfb in the shell tests): it keeps the
// request a command opened, and the test then plays the shell's event thread
// by calling the request's handlers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/events.h"

namespace bm::ingest::testing {

// Keeps the request the command opened; the test then plays the shell's event
// thread by calling its handlers.
class HandOverWindows final : public WindowHost {
 public:
  Status open_window(const WindowRequest& request) override {
    std::lock_guard lock(mu_);
    if (open_error) return fail(AppError::msg(*open_error));
    request_ = request;
    cv_.notify_all();
    return {};
  }
  Status hide_window(std::string_view) override { return {}; }
  bool has_window(std::string_view label) const override {
    std::lock_guard lock(mu_);
    return request_ && request_->label == label;
  }
  Status close_window(std::string_view label) override {
    std::lock_guard lock(mu_);
    closed.emplace_back(label);
    return {};
  }
  // The request, once the command has opened it.
  WindowRequest wait_for_request() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return request_.has_value(); }));
    return request_ ? *request_ : WindowRequest{};
  }

  std::optional<std::string> open_error;
  std::vector<std::string> closed;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<WindowRequest> request_;
};

}  // namespace bm::ingest::testing
