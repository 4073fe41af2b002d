// import_podcast: the lookup, the feed or audio behind the address, the
// episode streamed into the media store, then its note and tag.
#include "sources/podcast/podcast_import.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"
#include "core/utf8.h"
#include "ingest/http_fetcher.h"
#include "ingest/import_classify.h"
#include "net/transport_error.h"
#include "sources/podcast/podcast.h"
#include "store/documents.h"
#include "store/sources.h"

#ifndef BM_PODCAST_LOOKUP_BASE
#define BM_PODCAST_LOOKUP_BASE "https://itunes.apple.com"
#endif

namespace bm::settings {

namespace {

AppError over_cap(uint64_t cap) {
  return AppError::msg(fmt::format("that answer is larger than {} MB — check the link", cap >> 20));
}

bool is_web_address(std::string_view address) {
  const std::string lower = ascii_lower(address.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

// What one GET came to once its body was read.
struct Answer {
  int status = 0;
  std::string content_type;  // printable, else empty
  bool page = false;         // an HTML page, left unread
  std::optional<std::string> feed;
  std::optional<store::StoredMedia> audio;  // none for an empty body
};

enum class Expect {
  FeedOrAudio,  // judged by the Content-Type: page, feed or audio
  Audio,        // read as audio whatever it says it is
};

// Sends the GET and reads its 2xx body as its kind asks: a feed into memory
// up to its cap, audio by stream into the media store under the extension
// the address and Content-Type give. A reply that is not 2xx, or a page, is
// not read. Failures before the body, or while it arrives, are Http.
Result<Answer> get_answer(const net::HttpClient& client, const std::string& address, Expect expect,
                          const std::filesystem::path& media_folder) {
  Answer answer;
  std::optional<ingest::MediaBodyWriter> writer;
  bool deliberate_stop = false;  // the sink ended the transfer on purpose
  bool feed_over_cap = false;
  const auto stop = [&deliberate_stop]() -> net::BodySink {
    return [&deliberate_stop](std::string_view) -> Status {
      deliberate_stop = true;
      return fail(AppError::msg("not read"));
    };
  };
  net::SinkForHead choose = [&](const net::ReplyHead& head) -> net::BodySink {
    answer.status = head.status;
    answer.content_type = ingest::printable_content_type(head.header("content-type"));
    if (head.status < 200 || head.status > 299) return stop();
    if (expect == Expect::FeedOrAudio) {
      if (ingest::is_html_content_type(answer.content_type)) {
        answer.page = true;
        return stop();
      }
      if (ingest::is_feed_content_type(answer.content_type)) {
        answer.feed.emplace();
        return [&](std::string_view piece) -> Status {
          if (answer.feed->size() + piece.size() > kFeedCap) {
            feed_over_cap = true;
            deliberate_stop = true;
            return fail(over_cap(kFeedCap));
          }
          answer.feed->append(piece);
          return {};
        };
      }
    }
    writer.emplace(media_folder, ingest::podcast_audio_extension(address, answer.content_type));
    return [&](std::string_view piece) -> Status {
      if (writer->push(piece)) return {};
      deliberate_stop = true;  // the writer's own failure comes from finish
      return fail(AppError::msg("the writer stopped"));
    };
  };
  auto ex = client.send(net::Request::get(address), choose);
  std::optional<AppError> broken;
  if (ex && ex->body_error && !deliberate_stop) broken = std::move(*ex->body_error);
  const std::string peer = fmt::format("{} at {}", expect == Expect::Audio ? "The episode's audio"
                                                   : writer                 ? "The audio"
                                                                            : "The feed",
                                       address);
  if (writer) {
    auto stored = writer->finish(broken ? std::optional<std::string>(broken->text()) : std::nullopt);
    if (!ex) return fail(net::named_transport_error(peer, std::move(ex).error(), address));
    if (broken) return fail(net::named_transport_error(peer, std::move(*broken), address));
    if (!stored) return fail(std::move(stored).error());
    answer.audio = std::move(*stored);
    return answer;
  }
  if (!ex) return fail(net::named_transport_error(peer, std::move(ex).error(), address));
  if (feed_over_cap) return fail(over_cap(kFeedCap));
  if (broken) return fail(net::named_transport_error(peer, std::move(*broken), address));
  return answer;
}

// The feed address the directory lists for a show.
Result<std::string> feed_of_show(const net::HttpClient& client, std::string_view lookup_base,
                                 std::string_view show_id) {
  net::Request req = net::Request::get(fmt::format("{}/lookup", lookup_base));
  req.add_query("id", show_id).add_query("entity", "podcast");
  auto fetched = client.fetch_capped(req, kLookupAnswerCap, kLookupAnswerCap);
  if (!fetched) return fail(net::named_transport_error("Apple Podcasts", std::move(fetched).error(), req.url));
  net::CappedReply& reply = *fetched;
  if (reply.over_limit) return fail(over_cap(kLookupAnswerCap));
  if (reply.body_error)
    return fail(net::named_transport_error("Apple Podcasts", std::move(*reply.body_error), req.url));
  const AppError none =
      AppError::msg("Apple has no feed listed for that show — try the show's own RSS link");
  auto parsed = parse_json_strict(reply.body);
  if (!parsed || !parsed->is_object()) return fail(none);
  const auto results = parsed->find("results");
  if (results == parsed->end() || !results->is_array()) return fail(none);
  for (const Json& entry : *results) {
    if (!entry.is_object()) continue;
    const auto feed = entry.find("feedUrl");
    if (feed != entry.end() && feed->is_string()) return feed->get<std::string>();
  }
  return fail(none);
}

}  // namespace

std::string_view podcast_lookup_base() { return BM_PODCAST_LOOKUP_BASE; }

net::ClientOptions podcast_client_options(const PodcastImportEnv& env) {
  net::ClientOptions o;
  o.redirects = net::RedirectPolicy::Follow;
  // A long episode on a slow link: no bound on the whole exchange, only on a stall.
  o.timeout = std::chrono::hours(24);
  o.connect_timeout = std::chrono::seconds(30);
  o.stall_timeout = std::chrono::seconds(60);
  o.user_agent = "Brindlemoor";
  o.ca_file = env.ca_file;
  o.resolve = env.resolve;
  o.cancelled = env.stopped;
  return o;
}

Result<ingest::ImportReport> import_podcast(const PodcastImportEnv& env, std::string_view url) {
  const std::string_view trimmed = trim_ascii_space(url);
  if (trimmed.size() < 7 || !(trimmed.starts_with("http://") || trimmed.starts_with("https://")))
    return fail(AppError::msg("that is not a web address"));
  auto client = net::HttpClient::create(podcast_client_options(env));
  if (!client)
    return fail(AppError::msg(fmt::format("could not start the download: {}", client.error().message())));

  std::string address(trimmed);
  if (auto show = ingest::apple_podcast_id(trimmed)) {
    const std::string_view base = env.lookup_base.empty() ? podcast_lookup_base() : env.lookup_base;
    BM_TRY(address, feed_of_show(*client, base, *show));
  }

  BM_TRY(Answer first, get_answer(*client, address, Expect::FeedOrAudio, env.media_folder));
  if (first.status < 200 || first.status > 299)
    return fail(AppError::msg(fmt::format("that address answered {} — check the link", first.status)));
  if (first.page)
    return fail(AppError::msg("that link is a web page, not a podcast feed — look for the show's RSS link"));

  std::optional<store::StoredMedia> audio;
  std::string title;
  std::optional<int64_t> published;
  if (first.feed) {
    auto [episode, refusal] = ingest::first_feed_episode(*first.feed);
    first.feed.reset();  // the feed's text is not needed past here
    if (refusal) return fail(AppError::msg(std::move(*refusal)));
    if (!episode) return fail(AppError::msg("that feed has no episodes with audio in it"));
    if (!is_web_address(episode->enclosure))
      return fail(AppError::msg("that episode's address is not a web address"));
    BM_TRY(Answer got, get_answer(*client, episode->enclosure, Expect::Audio, env.media_folder));
    if (got.status < 200 || got.status > 299)
      return fail(AppError::msg(fmt::format("that episode's audio answered {}", got.status)));
    audio = std::move(got.audio);
    title = std::move(episode->title);
    published = episode->published_ms;
  } else {
    audio = std::move(first.audio);
    const size_t slash = address.rfind('/');
    title = ingest::title_from_filename(slash == std::string::npos ? address : address.substr(slash + 1));
  }
  if (!audio) return fail(AppError::msg("that download was empty"));

  store::Source source;
  ingest::RemoteItem item = ingest::remote_item_from_media(*audio, std::move(title), published);
  {
    auto lock = env.db->lock();
    BM_TRY(source, store::get_source(*lock, ingest::kDroppedFilesSource));
    // Without a publication time the capture time is only when it was first
    // imported: a repeat import of the same audio keeps the note's.
    if (!published) {
      BM_TRY(auto existing, store::documents::find_id(*lock, source.id, item.external_id));
      if (existing) {
        BM_TRY(auto doc, store::get_document(*lock, *existing));
        item.captured_at = doc.captured_at;
      }
    }
  }
  BM_TRY(ingest::RecordedItem recorded, ingest::record_remote_item_in_transaction(*env.db, source, item));
  if (recorded.doc_id) BM_TRY_STATUS(ingest::tag_as_podcast(*env.db, *recorded.doc_id));
  ingest::ImportReport report;
  ++(recorded.already_had ? report.already_had : report.imported);
  return report;
}

}  // namespace bm::settings
