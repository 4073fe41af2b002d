// One front-end call as the dispatcher and handlers see it: the name, the
// argument payload, the calling window, the one-shot answer path, the channels
// it may stream on, and the managed states it may fetch.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/app_error.h"
#include "core/events.h"
#include "core/json.h"

namespace bm::app {

using bm::ChannelSink;

// A stream to the page, handed to a command as an argument.
class Channel {
 public:
  Channel(int64_t id, std::shared_ptr<ChannelSink> sink) : id_(id), sink_(std::move(sink)) {}
  int64_t id() const { return id_; }
  void send(const Json& message) const {
    if (sink_) sink_->send(id_, message);
  }

 private:
  int64_t id_;
  std::shared_ptr<ChannelSink> sink_;
};

// The shell's managed states: one instance per type, registered at setup.
class StateRegistry {
 public:
  // The first registration of a type stays; later ones are dropped.
  template <typename T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mu_);
    return states_.emplace(std::type_index(typeid(T)), std::move(state)).second;
  }
  template <typename T>
  Result<std::shared_ptr<T>> get(std::string_view param, std::string_view command) const {
    std::lock_guard lock(mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end())
      return fail(AppError::msg(
          fmt::format("state not managed for field `{}` on command `{}`", param, command)));
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

using bm::BytesPayload;
using bm::Responder;

class CommandCall {
 public:
  CommandCall(std::string command, std::variant<Json, BytesPayload> payload, std::string window,
              Responder responder, std::shared_ptr<ChannelSink> channels = nullptr,
              std::shared_ptr<const StateRegistry> states = nullptr, ArgumentFaults faults = {});
  CommandCall(CommandCall&&) noexcept = default;
  ~CommandCall();

  const std::string& command() const { return command_; }
  const std::string& window() const { return window_; }

  // Argument readers: a failure is the "invalid args" error text. An argument
  // whose text was already found unreadable (a key given twice inside it)
  // fails with that reason however it is read.
  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> opt_text(std::string_view key) const;
  Result<bool> flag(std::string_view key) const;
  Result<std::optional<bool>> opt_flag(std::string_view key) const;
  Result<int64_t> integer(std::string_view key) const;
  Result<std::optional<int64_t>> opt_integer(std::string_view key) const;
  Result<std::optional<uint64_t>> opt_count(std::string_view key) const;
  Result<std::vector<std::string>> text_list(std::string_view key) const;
  Result<std::vector<int64_t>> int_list(std::string_view key) const;
  Result<Channel> channel(std::string_view key) const;
  // A record or enum read by its own reader; the reader's error text becomes
  // the reason.
  template <typename T, typename Reader>
  Result<T> named(std::string_view key, Reader reader) const {
    BM_TRY(const Json* v, required(key));
    return convert<T>(key, *v, reader);
  }
  template <typename T, typename Reader>
  Result<std::optional<T>> opt_named(std::string_view key, Reader reader) const {
    BM_TRY(const Json* v, optional(key));
    if (!v) return std::optional<T>();
    BM_TRY(T value, convert<T>(key, *v, reader));
    return std::optional<T>(std::move(value));
  }
  // An optional filter-like record: absent or null gives the empty value.
  template <typename T, typename Reader>
  Result<T> or_empty(std::string_view key, Reader reader) const {
    BM_TRY(auto v, (opt_named<T>(key, reader)));
    return v ? std::move(*v) : T{};
  }

  template <typename T>
  Result<std::shared_ptr<T>> state(std::string_view param = "state") const {
    if (!states_)
      return fail(AppError::msg(
          fmt::format("state not managed for field `{}` on command `{}`", param, command_)));
    return states_->get<T>(param, command_);
  }

  // Answers once; later answers are ignored.
  void resolve(const Json& result);
  void reject(const AppError& error);
  bool answered() const { return answered_ && answered_->load(); }

  // The error text of a bad argument.
  AppError invalid_args(std::string_view key, std::string_view reason) const;

 private:
  Result<const Json*> required(std::string_view key) const;
  Result<const Json*> optional(std::string_view key) const;
  template <typename T, typename Reader>
  Result<T> convert(std::string_view key, const Json& v, Reader reader) const {
    Result<T> r = reader(v);
    if (!r) return fail(invalid_args(key, reason_of(r.error())));
    return r;
  }
  static std::string reason_of(const AppError& e);

  std::string command_;
  std::variant<Json, BytesPayload> payload_;
  std::string window_;
  Responder responder_;
  std::shared_ptr<ChannelSink> channels_;
  std::shared_ptr<const StateRegistry> states_;
  ArgumentFaults faults_;
  std::unique_ptr<std::atomic<bool>> answered_ = std::make_unique<std::atomic<bool>>(false);
};

}  // namespace bm::app
