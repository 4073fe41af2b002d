// Requests to a user's model server and the checks of its replies. A reply is
// used whole or not at all: one bad vector, a wrong count or a numbering the
// app cannot match drops the call, since a misplaced vector would make search
// quietly return the wrong passages.
#include "search/own_server_embedder.h"

#include <cmath>

#include <fmt/format.h>

#include "core/json.h"
#include "core/utf8.h"
#include "net/status_reason.h"
#include "net/transport_error.h"

namespace bm::search {

namespace {

// Turns texts into vectors by posting them in batches to a model server and reading the JSON it
// sends back. embed_query and embed_passage wrap one text and go through own_server_embed_batch,
// which adds the prefix, cuts, and splits the list into requests. Each request runs through
// embeddings_request, which fetches the key, sends, and hands the body to parse_embeddings_reply.
// measure_own_server takes the same path without an expected width, to learn how wide a model's
// vectors are. After construction the embedder changes only its kept key, which key_lock_ guards.
constexpr std::string_view kMeasuringLine = "A measuring line, invented for this check and taken from no note.";

AppError unreadable(std::string_view label) {
  return AppError::msg(fmt::format(
      "{}: it answered with something this app could not read as embeddings. Nothing was embedded. "
      "Check that the embedding model id is one this server has.",
      label));
}

// 64-bit FNV-1a: xor the byte in, then multiply, with unsigned overflow wrapping as the hash
// needs. The loop variable is unsigned char so that bytes from 0x80 up are not sign-extended,
// which would give another hash where char is signed. The result is part of
// own_server_fingerprint, so changing either constant or the order of the two steps changes the
// fingerprints.
uint64_t fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One request of inputs already prefixed and cut, with the key `read_key` gives.
template <typename ReadKey>
Result<Vectors> embeddings_request(const store::endpoints::EndpointAddress& address, std::string_view model,
                                   const ReadKey& read_key, std::span<const std::string> inputs,
                                   bool check_width, size_t width, const std::function<bool()>& stopped = {}) {
  std::string label = own_server_label(address);
  BM_TRY(net::HttpClient client, build_model_http_client());
  // connect_url has the host in ASCII: libcurl converts an international name
  // only under a UTF-8 locale.
  net::Request req = net::Request::post_json(address.connect_url + "/embeddings",
                                             embeddings_request_body(model, inputs));
  req.cancelled = stopped;
  // Reading the key through a callable lets the embedder use its kept key while measure_own_server
  // reads the store directly. A failed read ends the call before anything is sent; no stored key
  // means the request goes out without an authorization header.
  BM_TRY(std::optional<std::string> key, read_key());
  if (key) add_bearer_key(req, *key);
  BM_TRY(net::Reply reply, read_reply_body(client, req, label));
  // Checked here with the whole head, because parse_embeddings_reply gets only the status number
  // and could not give a reason drawn from the rest of the head.
  if (reply.status() < 200 || reply.status() > 299) return fail(server_status_error(label, reply.head));
  return parse_embeddings_reply(label, reply.status(), reply.body, inputs.size(), check_width, width);
}

}  // namespace

// Members are initialised in the order the class declares them, so fingerprint_ must stay after
// address_ and model_, whose parameters have been moved from by then. It takes the dims parameter
// because dims_ is not set yet at that point. Only the passage prefix enters the fingerprint; a
// different query prefix leaves it as it was.
OwnServerEmbedder::OwnServerEmbedder(store::ModelEndpoint endpoint,
                                     store::endpoints::EndpointAddress address, std::string model,
                                     size_t dims, std::shared_ptr<store::SecretStore> secrets)
    : endpoint_(std::move(endpoint)),
      address_(std::move(address)),
      model_(std::move(model)),
      fingerprint_(own_server_fingerprint(address_.base_url, model_, dims, endpoint_.embed_passage_prefix)),
      dims_(dims),
      secrets_(std::move(secrets)) {}

Result<std::optional<std::string>> OwnServerEmbedder::key() const {
  {
    std::lock_guard guard(key_lock_);
    // A kept entry whose key is empty counts as well: a server without a key is remembered as such
    // until the store's change count moves.
    if (kept_key_ && kept_key_->changes == secrets_->changes()) return kept_key_->key;
  }
  // The count is taken before the read: a change while reading moves it
  // past what is kept, so the next call reads again.
  const uint64_t changes = secrets_->changes();
  BM_TRY(auto key, store::read_endpoint_key(*secrets_, endpoint_.id, address_.origin));
  // Two callers may both have missed and read the store. Whichever stores last wins, and if it
  // holds the older count, the comparison above fails on the next call and the key is read again.
  std::lock_guard guard(key_lock_);
  kept_key_ = KeptKey{changes, key};
  return key;
}

namespace {

// Unwraps a batch of one. The size is checked before front(), which is undefined on an empty
// vector.
Result<std::vector<float>> single_embedding(Result<Vectors> vectors) {
  if (!vectors) return fail(std::move(vectors).error());
  if (vectors->size() != 1) return fail(AppError::msg("the server returned no embedding for that text"));
  return std::move(vectors->front());
}

}  // namespace

Result<std::vector<float>> OwnServerEmbedder::embed_query(std::string_view text) const {
  // The span passed on only points at this string, so it has to live until the batch call returns.
  std::string one(text);
  return single_embedding(own_server_embed_batch(*this, std::span(&one, 1), endpoint_.embed_query_prefix, {}));
}

Result<std::vector<float>> OwnServerEmbedder::embed_passage(std::string_view text) const {
  std::string one(text);
  return single_embedding(own_server_embed_batch(*this, std::span(&one, 1), endpoint_.embed_passage_prefix, {}));
}

std::string own_server_fingerprint(std::string_view base_url, std::string_view model, size_t dims,
                                   std::string_view passage_prefix) {
  return fmt::format("own-server/{}/{}/d{}/p{:016x}", base_url, model, dims, fnv1a64(passage_prefix));
}

std::string own_server_label(const store::endpoints::EndpointAddress& address) {
  return fmt::format("Your server at {}", address.authority);
}

// Inputs are all prepared first, then sent in slices. With 40 texts the ranges are [0, 16), [16,
// 32) and [32, 40), one request each, in order, so appending each part keeps the input order. No
// texts means no request and an empty result.
Result<Vectors> own_server_embed_batch(const OwnServerEmbedder& embedder,
                                       std::span<const std::string> texts, std::string_view prefix,
                                       const EmbedProgress& progress, const std::function<bool()>& stopped) {
  std::vector<std::string> inputs;
  inputs.reserve(texts.size());
  for (const auto& t : texts) {
    // The prefix is joined before the cut, so it counts toward the byte limit and an overlong
    // input loses the end of its text, not its prefix. A 9-byte prefix leaves at most 32,759 bytes
    // for the text.
    std::string joined = std::string(prefix) + t;
    inputs.emplace_back(utf8_cut(joined, kOwnServerInputBytes));
  }
  Vectors out;
  out.reserve(inputs.size());
  for (size_t first = 0; first < inputs.size(); first += kOwnServerInputsPerRequest) {
    size_t end = std::min(inputs.size(), first + kOwnServerInputsPerRequest);
    if (progress) BM_TRY_STATUS(progress(first, end));
    // An error in a later slice returns from here, and the vectors already gathered in out go with
    // it.
    BM_TRY(Vectors part, embeddings_request(embedder.address(), embedder.model_id(),
                                            [&] { return embedder.key(); },
                                            std::span(inputs).subspan(first, end - first), true, embedder.dims(),
                                            stopped));
    for (auto& v : part) out.push_back(std::move(v));
  }
  return out;
}

Result<size_t> measure_own_server(const store::endpoints::EndpointAddress& address,
                                  std::string_view endpoint_id, std::string_view model,
                                  store::SecretStore& secrets) {
  std::string line(kMeasuringLine);
  auto read_key = [&] { return store::read_endpoint_key(secrets, endpoint_id, address.origin); };
  BM_TRY(Vectors v, embeddings_request(address, model, read_key, std::span(&line, 1), false, 0));
  // front() exists because the parser has accepted exactly one vector for the one line sent, and
  // it refuses an empty one.
  return check_embedding_width(own_server_label(address), v.front().size());
}

Result<net::HttpClient> build_model_http_client() {
  // Without redirects a 3xx reply comes back as it is and fails the 200-299 check, so the texts
  // and the key go to no address but the one given.
  auto client = net::HttpClient::create({.redirects = net::RedirectPolicy::None,
                                         .timeout = std::chrono::seconds(60),
                                         .user_agent = "Brindlemoor/0.1"});
  if (!client) return fail(AppError::msg(client.error().text()));
  return client;
}

std::string embeddings_request_body(std::string_view model, std::span<const std::string> inputs) {
  Json body = Json::object();
  body["model"] = model;
  Json list = Json::array();
  for (const auto& s : inputs) list.push_back(s);
  body["input"] = std::move(list);
  // Asks for plain number arrays. The parser accepts an embedding only as a JSON array, so one
  // sent as an encoded string would be refused as unreadable.
  body["encoding_format"] = "float";
  return json_text(body);
}

void add_bearer_key(net::Request& request, std::string_view key) {
  request.add_header("authorization", fmt::format("Bearer {}", key), true);
}

Result<net::Reply> read_reply_body(const net::HttpClient& client, const net::Request& request,
                                   std::string_view label, std::string_view undone, net::SendReport* report) {
  net::Reply reply;
  auto sink = [&](std::string_view piece) -> Status {
    // Tested before the append, so the body never grows past the limit: a reply of exactly
    // 8,388,608 bytes is accepted and one byte more ends the read. The shift by 20 turns the limit
    // into the 8 of the message.
    if (reply.body.size() + piece.size() > kOwnServerReplyBytes)
      return fail(AppError::msg(fmt::format(
          "{}: the reply was larger than {} MB, so it was not read. {}", label, kOwnServerReplyBytes >> 20,
          undone)));
    reply.body.append(piece);
    return {};
  };
  auto ex = client.send(request, net::SinkForHead([&sink](const net::ReplyHead&) { return net::BodySink(sink); }), report);
  // Failures arrive by two routes: the send itself failing, here, and a body that broke off after
  // the head had come, in body_error below.
  if (!ex) {
    if (ex.error().is(ErrorKind::Cancelled)) return fail(ex.error());
    return fail(AppError::msg(net::transport_error_text(label, ex.error(), request.url)));
  }
  if (ex->body_error) {
    // A Msg error is passed on unchanged because the sink's size message already carries the label
    // and the closing sentence; wrapping it would say both twice. Other kinds, apart from a
    // cancel, get the "stopped early" text.
    if (ex->body_error->is(ErrorKind::Msg) || ex->body_error->is(ErrorKind::Cancelled))
      return fail(std::move(*ex->body_error));
    return fail(AppError::msg(fmt::format("{}: the reply stopped early — {}. {}", label,
                                          net::without_address(ex->body_error->text(), request.url), undone)));
  }
  reply.head = std::move(ex->head);
  return reply;
}

AppError server_status_error(std::string_view label, const net::ReplyHead& head) {
  std::string reason = net::http_status_reason(head).value_or(fmt::format("it answered HTTP {}", head.status));
  return AppError::msg(fmt::format("{}: {}", label, reason));
}

Result<Vectors> parse_embeddings_reply(std::string_view label, int status, std::string_view body,
                                       size_t expected, bool check_width, size_t width) {
  if (status < 200 || status > 299) return fail(server_status_error(label, status));
  if (!utf8_valid(body)) return fail(unreadable(label));
  size_t a = 0, b = body.size();
  while (a < b && is_json_space(body[a])) ++a;
  while (b > a && is_json_space(body[b - 1])) --b;
  // A blank body gets its own message with the status in it, instead of the general one for
  // unreadable JSON.
  if (a == b)
    return fail(AppError::msg(
        fmt::format("{}: it answered {} with an empty reply. Nothing was embedded.", label, status)));
  auto parsed = parse_json_strict(body, {.all_duplicates_keep_last = true});
  if (!parsed || !parsed->is_object()) return fail(unreadable(label));
  auto data = parsed->find("data");
  if (data == parsed->end() || !data->is_array()) return fail(unreadable(label));
  if (data->size() != expected)
    return fail(AppError::msg(fmt::format("{}: it returned {} vectors for {} passages. Nothing was embedded.",
                                          label, data->size(), expected)));
  // One slot per input, empty until its vector arrives. The reply has exactly as many items as
  // slots, and each item must take a free slot in range, so once the loop ends every slot is
  // filled and can be dereferenced below.
  std::vector<std::optional<std::vector<float>>> slots(expected);
  for (size_t p = 0; p < data->size(); ++p) {
    const Json& item = (*data)[p];
    if (!item.is_object()) return fail(unreadable(label));
    // An item without an index belongs at its place in the array. Two items numbered 1 and 0 are
    // swapped back into input order; an unnumbered first item followed by one numbered 0 claims
    // slot 0 twice and fails the call.
    size_t pos = p;
    if (auto idx = item.find("index"); idx != item.end()) {
      if (!idx->is_number_unsigned()) return fail(unreadable(label));
      // Compared as 64 bits before narrowing, so a huge index cannot wrap to a valid slot where
      // size_t is smaller. Any index out of range becomes expected, which the next test refuses.
      pos = idx->get<uint64_t>() < expected ? static_cast<size_t>(idx->get<uint64_t>()) : expected;
    }
    if (pos >= expected || slots[pos])
      return fail(AppError::msg(fmt::format(
          "{}: its reply numbered the vectors in a way this app cannot match to the passages it sent. "
          "Nothing was embedded.",
          label)));
    auto emb = item.find("embedding");
    if (emb == item.end() || !emb->is_array()) return fail(unreadable(label));
    std::vector<float> v;
    v.reserve(emb->size());
    for (const auto& x : *emb) {
      if (!x.is_number()) return fail(unreadable(label));
      v.push_back(static_cast<float>(x.get<double>()));
    }
    if (check_width && v.size() != width)
      return fail(AppError::msg(fmt::format(
          "{}: it returned {}-dimensional vectors where this archive is built for {}. Check the connection "
          "again to re-measure it, which rebuilds the index.",
          label, v.size(), width)));
    // Runs on the converted floats, since a number that is finite as a double, such as 1e39, is
    // too large for a float and ends up infinite.
    if (v.empty() || std::any_of(v.begin(), v.end(), [](float f) { return !std::isfinite(f); }))
      return fail(AppError::msg(fmt::format(
          "{}: it returned a vector that is empty or not a number. Nothing was embedded — a vector like "
          "that would make search silently return nothing.",
          label)));
    slots[pos] = std::move(v);
  }
  Vectors out;
  out.reserve(expected);
  for (auto& s : slots) {
    // Matters when check_width is false and several inputs were sent; otherwise each vector has
    // already been held to the given width. Widths of 768, 768 and 1024 fail at the third.
    if (!out.empty() && s->size() != out.front().size())
      return fail(AppError::msg(
          fmt::format("{}: it returned vectors of different widths in one reply. Nothing was embedded.", label)));
    out.push_back(std::move(*s));
  }
  return out;
}

Result<size_t> check_embedding_width(std::string_view label, size_t width) {
  // Both bounds are included: 8 and 8192 pass, 7 and 8193 do not.
  if (width >= kMinEmbeddingWidth && width <= kMaxEmbeddingWidth) return width;
  return fail(AppError::msg(fmt::format(
      "{} said its vectors are {} numbers wide, which Brindlemoor cannot build an index for — it expects "
      "between {} and {}. Check the embedding model id.",
      label, width, kMinEmbeddingWidth, kMaxEmbeddingWidth)));
}

}  // namespace bm::search
