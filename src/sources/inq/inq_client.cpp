// The authorised, bounded GET of the inq data service.
#include "sources/inq/inq_client.h"

#include <charconv>

#include <fmt/format.h>

#include "tablets/inq_catalog.h"

namespace bm::ingest {

namespace {

AppError interrupted() { return AppError::msg("The inq connection was interrupted"); }

// A token holding a control byte (tab aside) would be refused as a header
// anyway; it is refused here with the answer's own text.
bool usable_header_value(std::string_view v) {
  for (char ch : v) {
    auto b = static_cast<unsigned char>(ch);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

std::optional<uint64_t> declared_length(const net::ReplyHead& head) {
  auto v = head.header("content-length");
  if (!v) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec == std::errc::result_out_of_range) return UINT64_MAX;
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return n;
}

}  // namespace

InqClient InqClient::build(net::ClientOptions options) {
  InqClient c;
  if (net::HttpClient::create(options)) c.options_ = std::move(options);
  return c;
}

Result<net::HttpClient> InqClient::client_for(const CancelFlagPtr& cancel) const {
  if (!options_) return fail(AppError::msg("Could not start the inq connection"));
  net::ClientOptions o = *options_;
  if (cancel) o.cancelled = [cancel] { return cancel->load(); };
  auto client = net::HttpClient::create(std::move(o));
  if (!client) return fail(AppError::msg("Could not start the inq connection"));
  return client;
}

Result<std::string> inq_get(const InqClient& inq, std::string_view url, std::string_view id_token,
                            const CancelFlagPtr& cancel) {
  BM_TRY(net::HttpClient client, inq.client_for(cancel));
  if (!usable_header_value(id_token)) return fail(tablets::inq::invalid_inq_response());
  net::Request req = net::Request::get(std::string(url));
  req.add_header("Authorization", id_token, /*secret=*/true);

  std::string body;
  // Any status but 200 ends the transfer at its first piece: its body is
  // never read.
  const AppError not_read = AppError::msg("not read");
  net::SinkForHead choose = [&](const net::ReplyHead& head) -> net::BodySink {
    if (head.status != 200) return [&](std::string_view) -> Status { return fail(not_read); };
    auto declared = declared_length(head);
    if (declared && *declared > kMaxInqBody)
      return [](std::string_view) -> Status { return fail(tablets::inq::invalid_inq_response()); };
    return [&](std::string_view piece) -> Status {
      if (cancel && cancel->load()) return fail(AppError::cancelled());
      if (body.size() + piece.size() > kMaxInqBody) return fail(tablets::inq::invalid_inq_response());
      body.append(piece);
      return {};
    };
  };
  auto exchange = client.send(req, choose);
  if (!exchange) {
    if (exchange.error().is(ErrorKind::Cancelled)) return fail(AppError::cancelled());
    return fail(interrupted());
  }
  int status = exchange->head.status;
  if (status == 401 || status == 403) return fail(AppError::no_credential("inq"));
  if (status != 200) return fail(AppError::msg(fmt::format("inq refused the request (HTTP {})", status)));
  if (exchange->body_error) {
    const AppError& e = *exchange->body_error;
    if (e.is(ErrorKind::Cancelled) || e.message() == tablets::inq::kInvalidInqResponse) return fail(e);
    return fail(AppError::msg("The inq download was interrupted"));
  }
  // A declared length over the cap with an empty body cannot happen; a
  // transfer that ended short of its declared length is libcurl's error.
  return body;
}

}  // namespace bm::ingest
