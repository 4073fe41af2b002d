// get_text and the streamed download: the request runs on the caller's
// thread and hands body pieces through a queue of 16 messages to one writer
// thread, which fills a 1 MiB buffer, hashes and writes it with the media
// store's streaming writer (temporary ".incoming-" file, fsync, rename).
#include "ingest/http_fetcher.h"

#include <cassert>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace bm::ingest {

namespace {

// Signed addresses carry their credentials in the query; an error text that
// quotes the address would carry them into logs and job rows.
AppError without_address(AppError e, std::string_view url) {
  if (url.empty() || e.text().find(url) == std::string::npos) return e;
  std::string text = e.text();
  for (size_t at = text.find(url); at != std::string::npos; at = text.find(url, at))
    text.replace(at, url.size(), "the address");
  switch (e.kind()) {
    case ErrorKind::Http:
      return AppError::http(text);
    case ErrorKind::Io:
      return AppError::io(text);
    default:
      return AppError::msg(text);
  }
}

Result<net::Request> build_get(std::string_view url, std::span<const net::Header> headers) {
  net::Request req = net::Request::get(std::string(url));
  for (const auto& h : headers) req.add_header(h.name, h.value, h.secret);
  return req;
}

// The messages between the request and the writer: body pieces, then either
// the end (closed) or one failure text.
class BodyQueue {
 public:
  // Waits while the queue is full; false when the writer has gone away.
  bool push(std::string_view piece) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return writer_gone_ || pieces_.size() < kDownloadQueueDepth; });
    if (writer_gone_) return false;
    pieces_.emplace_back(piece);
    not_empty_.notify_one();
    return true;
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
  }
  void fail_with(std::string text) {
    std::lock_guard lock(mu_);
    failure_ = std::move(text);
    closed_ = true;
    not_empty_.notify_all();
  }
  void writer_done() {
    std::lock_guard lock(mu_);
    writer_gone_ = true;
    not_full_.notify_all();
  }
  bool writer_gone() {
    std::lock_guard lock(mu_);
    return writer_gone_;
  }

  // The writer's reader: fills `buf` (the write buffer) from the queued
  // pieces; 0 at the end of the body; an Io error at a failure message.
  Result<size_t> read(std::span<uint8_t> buf) {
    size_t have = 0;
    std::unique_lock lock(mu_);
    while (have < buf.size()) {
      not_empty_.wait(lock, [&] { return !pieces_.empty() || closed_; });
      if (pieces_.empty()) {
        // Everything before the failure was delivered in order.
        if (failure_) return fail(AppError::io(*failure_));
        break;
      }
      std::string& front = pieces_.front();
      size_t n = std::min(buf.size() - have, front.size() - offset_);
      std::memcpy(buf.data() + have, front.data() + offset_, n);
      have += n;
      offset_ += n;
      if (offset_ == front.size()) {
        pieces_.pop_front();
        offset_ = 0;
        not_full_.notify_one();
      }
    }
    return have;
  }

 private:
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<std::string> pieces_;
  size_t offset_ = 0;  // bytes of the front piece already handed out
  std::optional<std::string> failure_;
  bool closed_ = false;
  bool writer_gone_ = false;
};

}  // namespace

net::ClientOptions source_client_options(SourceClient which) {
  net::ClientOptions o;
  switch (which) {
    case SourceClient::A:
    case SourceClient::B:
      o.user_agent = "Brindlemoor/0.1";
      o.timeout = std::chrono::seconds(120);
      o.redirects = net::RedirectPolicy::Follow;
      break;
    case SourceClient::C:
      o.user_agent.clear();
      o.redirects = net::RedirectPolicy::None;
      o.connect_timeout = std::chrono::seconds(15);
      o.timeout = std::chrono::seconds(90);
      break;
  }
  return o;
}

Result<net::HttpClient> HttpFetcher::client_for(const CancelFlagPtr& cancel) const {
  net::ClientOptions o = options_;
  if (cancel) o.cancelled = [cancel] { return cancel->load(); };
  return net::HttpClient::create(std::move(o));
}

Result<TextReply> HttpFetcher::get_text(std::string_view url, std::span<const net::Header> headers,
                                        const CancelFlagPtr& cancel) const {
  BM_TRY(net::HttpClient client, client_for(cancel));
  BM_TRY(net::Request req, build_get(url, headers));
  std::string body;
  bool too_long = false;
  auto sink = [&](std::string_view piece) -> Status {
    if (body.size() + piece.size() > kTextBodyLimit) {
      too_long = true;
      return fail(AppError::msg("too long"));
    }
    body.append(piece);
    return {};
  };
  auto ex = client.send(req, sink);
  if (!ex) return fail(without_address(std::move(ex).error(), url));
  TextReply reply;
  reply.status = static_cast<uint16_t>(ex->head.status);
  if (ex->body_error && ex->body_error->is(ErrorKind::Cancelled)) return fail(AppError::cancelled());
  // A body that broke off or ran past the limit reads as no body.
  if (too_long || ex->body_error) return reply;
  JsonReadOptions options;
  options.all_duplicates_keep_last = true;
  auto parsed = parse_json_strict(body, options);
  if (parsed) reply.body = std::move(*parsed);
  return reply;
}

Result<store::StoredMedia> HttpFetcher::download(std::string_view url,
                                                 std::span<const net::Header> headers,
                                                 std::string_view ext,
                                                 const std::filesystem::path& media_folder,
                                                 const CancelFlagPtr& cancel) const {
  BM_TRY(net::HttpClient client, client_for(cancel));
  BM_TRY(net::Request req, build_get(url, headers));

  // Made once the final head says 2xx, so a refusal never creates a file.
  std::optional<MediaBodyWriter> writer;
  bool writer_went_away = false;
  std::optional<int> refused;  // the status of a reply that is not 2xx
  net::SinkForHead choose = [&](const net::ReplyHead& head) -> net::BodySink {
    if (head.status < 200 || head.status > 299) {
      refused = head.status;
      return [](std::string_view) -> Status { return fail(AppError::msg("refused")); };
    }
    // One final head per exchange; a second would be a client fault, and
    // must not start a second writer over the first.
    assert(!writer);
    if (writer) return [](std::string_view) -> Status { return fail(AppError::msg("two heads")); };
    writer.emplace(media_folder, std::string(ext));
    return [&](std::string_view piece) -> Status {
      if (writer->push(piece)) return {};
      writer_went_away = true;
      return fail(AppError::msg("the writer stopped"));
    };
  };
  auto ex = client.send(req, choose);

  std::optional<std::string> remembered;  // the failure to read the body
  bool cancelled = false;
  if (ex && ex->body_error && !writer_went_away && !refused) {
    if (ex->body_error->is(ErrorKind::Cancelled))
      cancelled = true;
    else
      remembered = ex->body_error->text();
  }
  std::optional<Result<std::optional<store::StoredMedia>>> written;
  if (writer) {
    if (remembered)
      written.emplace(writer->finish(*remembered));
    else if (cancelled)
      written.emplace(writer->finish("cancelled"));
    else
      written.emplace(writer->finish());
  }
  if (!ex) return fail(without_address(std::move(ex).error(), url));
  if (refused)
    return fail(AppError::msg(fmt::format("the download was refused with HTTP {}", *refused)));
  if (!written) {
    // No writer was made: the transfer ended before its head was judged.
    if (ex->body_error) return fail(without_address(std::move(*ex->body_error), url));
    return fail(AppError::http("the reply ended before its head"));
  }
  if (cancelled) return fail(AppError::cancelled());
  if (remembered)
    return fail(AppError::msg(
        fmt::format("the download was interrupted: {}", without_address(AppError::msg(*remembered), url).text())));
  if (!*written) return fail(without_address(std::move(*written).error(), url));
  // An empty body is an empty file, like any other content.
  if (!**written) return store::store_media_bytes(media_folder, std::string_view(), ext);
  return std::move(***written);
}

struct MediaBodyWriter::Impl {
  std::filesystem::path media_folder;
  std::string ext;
  BodyQueue queue;
  std::thread thread;
  std::optional<Result<store::StoredMedia>> written;
  bool finished = false;

  void start() {
    thread = std::thread([this] {
      try {
        store::MediaReader reader = [this](std::span<uint8_t> buf) { return queue.read(buf); };
        written.emplace(store::store_media_from_reader(media_folder, reader, ext));
      } catch (...) {
        written.emplace(fail(error_from_thrown(std::current_exception(), "the download worker stopped: ")));
      }
      queue.writer_done();
    });
  }
};

MediaBodyWriter::MediaBodyWriter(std::filesystem::path media_folder, std::string ext)
    : impl_(std::make_unique<Impl>()) {
  impl_->media_folder = std::move(media_folder);
  impl_->ext = std::move(ext);
}

MediaBodyWriter::~MediaBodyWriter() {
  if (impl_ && !impl_->finished) (void)finish("the download was abandoned");
}

bool MediaBodyWriter::push(std::string_view piece) {
  if (impl_->finished) return false;
  if (piece.empty()) return true;
  if (!impl_->thread.joinable()) impl_->start();
  return impl_->queue.push(piece);
}

Result<std::optional<store::StoredMedia>> MediaBodyWriter::finish(std::optional<std::string> broken) {
  if (impl_->finished) return fail(AppError::cancelled());
  impl_->finished = true;
  if (!impl_->thread.joinable()) {
    if (broken) return fail(AppError::io(*broken));
    return std::optional<store::StoredMedia>();
  }
  if (broken)
    impl_->queue.fail_with(*broken);
  else
    impl_->queue.close();
  impl_->thread.join();
  if (!*impl_->written) return fail(std::move(*impl_->written).error());
  return std::optional<store::StoredMedia>(std::move(**impl_->written));
}

std::string megabytes_text(uint64_t bytes) {
  constexpr uint64_t mib = 1u << 20;
  if (bytes % mib == 0) return fmt::format("{}", bytes / mib);
  uint64_t tenths = (bytes * 10 + mib - 1) / mib;
  return fmt::format("{}.{}", tenths / 10, tenths % 10);
}

}  // namespace bm::ingest
