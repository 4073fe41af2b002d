// Argument reading by camelCase key, with the exact error texts the front end
// shows, and the once-only answer.
#include "app/command_call.h"

namespace bm::app {

// Reads typed arguments out of one call's payload and delivers its single answer. The typed
// readers hand a JSON converter to named or opt_named, which find the value through required or
// optional; a failed lookup or conversion comes back as an invalid_args error naming the key and
// the command. The lookups return pointers into payload_, so those pointers hold only while the
// call does. resolve and reject share the answered_ flag, so whichever comes first wins.
CommandCall::CommandCall(std::string command, std::variant<Json, BytesPayload> payload,
                         std::string window, Responder responder,
                         std::shared_ptr<ChannelSink> channels,
                         std::shared_ptr<const StateRegistry> states, ArgumentFaults faults)
    : command_(std::move(command)),
      payload_(std::move(payload)),
      window_(std::move(window)),
      responder_(std::move(responder)),
      channels_(std::move(channels)),
      states_(std::move(states)),
      faults_(std::move(faults)) {}

CommandCall::~CommandCall() = default;

AppError CommandCall::invalid_args(std::string_view key, std::string_view reason) const {
  return AppError::msg(
      fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

std::string CommandCall::reason_of(const AppError& e) {
  // The reader's own description, without the "bad data: " of the message.
  return e.is(ErrorKind::Json) ? e.text() : e.message();
}

Result<const Json*> CommandCall::optional(std::string_view key) const {
  // A bytes payload has no keys to look up, so this is an error even for the optional readers, not
  // an absent value.
  if (std::holds_alternative<BytesPayload>(payload_)) {
    return fail(invalid_args(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes "
                         "payload",
                         command_, key)));
  }
  // Checked before the lookup, because the payload alone would show such a key as an ordinary or
  // missing value.
  if (auto fault = faults_.find(key); fault != faults_.end())
    return fail(invalid_args(key, fault->second));
  const Json& obj = std::get<Json>(payload_);
  // A payload that is not an object counts as having no arguments: optional readers get nothing,
  // required ones the missing key error.
  if (!obj.is_object()) return static_cast<const Json*>(nullptr);
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return static_cast<const Json*>(nullptr);
  return &*it;
}

Result<const Json*> CommandCall::required(std::string_view key) const {
  BM_TRY(const Json* v, optional(key));
  if (!v) {
    // A present null is a type error for a required value, as the reader says.
    if (std::holds_alternative<Json>(payload_)) {
      const Json& obj = std::get<Json>(payload_);
      if (obj.is_object() && obj.contains(key)) return &obj.find(key).value();
    }
    // For job_get without its id the full text is: invalid args `jobId` for command `job_get`:
    // command job_get missing required key jobId.
    return fail(invalid_args(key, fmt::format("command {} missing required key {}", command_, key)));
  }
  return v;
}

Result<std::string> CommandCall::text(std::string_view key) const {
  return named<std::string>(key, json_to_string);
}
Result<std::optional<std::string>> CommandCall::opt_text(std::string_view key) const {
  return opt_named<std::string>(key, json_to_string);
}
Result<bool> CommandCall::flag(std::string_view key) const { return named<bool>(key, json_to_bool); }
Result<std::optional<bool>> CommandCall::opt_flag(std::string_view key) const {
  return opt_named<bool>(key, json_to_bool);
}
Result<int64_t> CommandCall::integer(std::string_view key) const {
  return named<int64_t>(key, json_to_i64);
}
Result<std::optional<int64_t>> CommandCall::opt_integer(std::string_view key) const {
  return opt_named<int64_t>(key, json_to_i64);
}
Result<std::optional<uint64_t>> CommandCall::opt_count(std::string_view key) const {
  return opt_named<uint64_t>(key, json_to_u64);
}


Result<std::vector<std::string>> CommandCall::text_list(std::string_view key) const {
  return named<std::vector<std::string>>(
      key, [](const Json& v) { return json_array_of<std::string>(v, json_to_string); });
}

Result<std::vector<int64_t>> CommandCall::int_list(std::string_view key) const {
  return named<std::vector<int64_t>>(
      key, [](const Json& v) { return json_array_of<int64_t>(v, json_to_i64); });
}

Result<Channel> CommandCall::channel(std::string_view key) const {
  BM_TRY(const Json* v, required(key));
  auto id = json_to_i64(*v);
  // The converter's own reason is dropped here; the text quotes the rejected value instead.
  if (!id) return fail(invalid_args(key, fmt::format("invalid channel value: {}", json_text(*v))));
  return Channel(*id, channels_);
}

void CommandCall::resolve(const Json& result) {
  // exchange returns the previous value, so exactly one caller sees false and goes on, even when
  // two threads answer together. The flag is set even if there is no responder.
  if (answered_->exchange(true)) return;
  if (responder_) responder_(true, result);
}

void CommandCall::reject(const AppError& error) {
  if (answered_->exchange(true)) return;
  if (responder_) responder_(false, error_to_invoke_error(error));
}

}  // namespace bm::app
