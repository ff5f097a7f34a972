/*
 * Posts captured API traffic to the backend's event queues. Each post checks that the API is
 * configured and reads the global configuration. It then uploads its body or bodies to storage
 * under a path built from the body's hex digest, builds its document, and posts it to the API
 * event queue or the S3 event queue. A reply whose "status" is not "success" counts as a refusal.
 * The five kinds handled are exchange, normalized exchange, WebSocket message, normalized
 * WebSocket message and redaction. Every public entry wraps its body so the post's credentials
 * stay known to the secret scrubber for the whole call and are removed from failure text. Each
 * entry also has a blocking twin that runs the async task to completion.
 */
#include <fmt/format.h>

#include <utility>

#include "base_utils/log.hpp"
#include "base_utils/secret_scrubber.hpp"
#include "base_utils/url_secrets.hpp"
#include "streaming_core/backend/client_state.hpp"
#include "streaming_core/backend/http_client.hpp"
#include "streaming_core/backend/storage.hpp"
#include "streaming_core/config/global_state.hpp"
#include "streaming_core/events/api_event.hpp"
#include "streaming_core/events/event_inputs.hpp"
#include "streaming_core/events/json_text.hpp"
#include "streaming_core/events/normalized_event.hpp"
#include "streaming_core/events/posting.hpp"
#include "streaming_core/events/redaction_event.hpp"

DODIDOD_LOG_MODULE("streaming_core::event_post")

namespace dodidod::streaming_core::events {

namespace {

using nlohmann::json;

constexpr std::string_view kTarget = "dodidod::tazel_apis";

// Lets error text be returned as-is wherever an expected of any value type is needed.
std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// API check and configuration read, the first two steps of every event body.
std::expected<config::ProcessorConfig, std::string> start_body(std::string_view unavailable_text) {
  if (!backend::is_api_configured()) return fail(std::string(unavailable_text));
  auto config = config::get_global_config();
  // This failure comes before any upload, so nothing has been stored yet.
  if (!config) return fail(fmt::format("Failed to get configuration: {}", config.error()));
  return std::move(*config);
}

// One body upload; the reply, or the body's error text.
base_utils::Task<std::expected<json, std::string>> upload_body(std::string path, std::string_view data,
                                                               std::string content_type, std::string name,
                                                               std::string failure_format) {
  auto reply = co_await backend::upload_object_async(std::move(path), data, std::move(content_type), std::move(name));
  // failure_format is applied at run time and must hold exactly one "{}" for the backend error's
  // text.
  if (!reply) co_return fail(fmt::format(fmt::runtime(failure_format), reply.error().display()));
  co_return std::move(*reply);
}

base_utils::Task<std::expected<json, std::string>> post_api_queue(const json& document) {
  auto reply = co_await backend::post_to_api_event_queue_async(compact_text(document));
  // Only transport failures end up here; a reply that arrives is returned for the caller to judge
  // with queue_reply_accepted.
  if (!reply) co_return fail(fmt::format("API error: {}", reply.error().display()));
  co_return std::move(*reply);
}

base_utils::Task<std::expected<json, std::string>> post_s3_queue(const json& document) {
  auto reply = co_await backend::post_to_s3_event_queue_async(compact_text(document));
  if (!reply) co_return fail(fmt::format("API error: {}", reply.error().display()));
  co_return std::move(*reply);
}

// A failure's text as the call's secrets leave it: they are known only
// while the call runs, and the text is shown after.
PostResult without_known_secrets(PostResult result) {
  // This is called inside the scope of the carried secrets, so they are still known when the text
  // is scrubbed.
  if (!result) base_utils::hide_known_secrets(result.error());
  return result;
}

// The credentials the call carries, known while its body runs.
template <typename Post>
std::vector<std::string> post_secrets(const Post& post) {
  // An absent host becomes an empty view, which is still passed in its slot.
  const auto text = [](const std::optional<std::string>& given) { return given ? std::string_view(*given) : ""; };
  const std::string_view hosts[] = {text(post.api_host), text(post.from_host)};
  const std::string_view paths[] = {post.api_path};
  return call_secrets(post.metadata, hosts, paths);
}

std::string refusal(std::string_view format, const json& reply, const json& posted) {
  // The preview is made from the reply together with the posted document, and the format must hold
  // one "{}".
  return fmt::format(fmt::runtime(format), reply_preview(reply, posted));
}

WsMessageInput ws_input(const WsMessagePost& post, const config::ProcessorConfig& config) {
  WsMessageInput input;
  input.api_id = post.api_id;
  input.api_path = post.api_path;
  input.api_host = post.api_host;
  input.direction = post.direction;
  input.event_time = post.event_time;
  // The stored body's path is keyed by the hex digest, so identical bodies share one path.
  input.digest = digest_text(post.sha256);
  input.input_bytes = post.input_bytes;
  input.storage_path = body_storage_path(config, input.digest);
  input.obo = post.obo;
  input.from_host = post.from_host;
  input.content_type = effective_content_type(post.content_type);
  input.metadata = post.metadata;
  return input;
}

// The exchange's document input with both bodies uploaded, request first.
base_utils::Task<std::expected<ExchangeInput, std::string>> upload_exchange(const ExchangePost& post,
                                                                            const config::ProcessorConfig& config,
                                                                            bool normalized) {
  ExchangeInput input;
  input.api_id = post.api_id;
  input.api_path = post.api_path;
  input.api_host = post.api_host;
  // From here on, digests are hex text; both the storage path and the document use them.
  input.request_digest = digest_text(post.request_sha256);
  input.response_digest = digest_text(post.response_sha256);
  input.request_input_bytes = post.request_input_bytes;
  input.response_input_bytes = post.response_input_bytes;
  input.request_storage_path = body_storage_path(config, input.request_digest);
  // The normalized path logs its own lines in the loop below instead.
  if (!normalized) DLOG_DEBUG(kTarget, "post_event request_storage_path: {}", input.request_storage_path);
  input.response_storage_path = body_storage_path(config, input.response_digest);
  if (!normalized) DLOG_DEBUG(kTarget, "post_event response_storage_path: {}", input.response_storage_path);
  input.request_obo = post.request_obo;
  input.response_obo = post.response_obo;
  input.from_host = post.from_host;
  input.request_content_type = effective_content_type(post.request_content_type);
  input.response_content_type = effective_content_type(post.response_content_type);
  input.metadata = post.metadata;

  // Side holds references into `input` and `post`. Both outlive the loop, because input lives in
  // the coroutine frame and post must outlive the call.
  struct Side {
    const std::string& path;
    const std::string& raw;
    const std::string& content_type;
    std::string_view name;  // "request" or "response"
  };
  const Side sides[] = {Side{input.request_storage_path, post.request_raw, input.request_content_type, "request"},
                        Side{input.response_storage_path, post.response_raw, input.response_content_type, "response"}};
  // A failed upload returns at once, so when the request upload fails the response is never tried.
  for (const Side& side : sides) {
    if (normalized) {
      DLOG_DEBUG(kTarget, "post_normalized_event: uploading {} body: '{}'", side.name, side.path);
    } else {
      DLOG_DEBUG(kTarget, "Uploading {} body: '{}'", side.name, side.path);
    }
    auto reply = co_await upload_body(side.path, side.raw, side.content_type, post.api_path,
                                      fmt::format("Failed to upload {} body to storage: {{}}", side.name));
    if (!reply) co_return fail(std::move(reply.error()));
    if (!normalized) {
      DLOG_DEBUG(kTarget, "Successfully uploaded {} body to storage.", side.name);
      DLOG_DEBUG(kTarget, "API response: {}", reply_preview(*reply));
    }
  }
  co_return input;
}

}  // namespace

// With nothing configured, digest "0aff" gives "gss", then the default token, then
// "vyr_shared_bucket/ATAP/0aff.pbdy", all run together.
std::string body_storage_path(const config::ProcessorConfig& config, std::string_view digest_text) {
  const std::string prefix =
      config.object_sources && config.object_sources->default_prefix ? *config.object_sources->default_prefix : "gss";
  const std::string token = config.global && config.global->token ? *config.global->token : "\u22ca\u22c9";
  const std::string bucket =
      config.global && config.global->shared_bucket ? *config.global->shared_bucket : "vyr_shared_bucket";
  const std::string body_prefix = config.cqf.api_body_prefix.value_or("ATAP");
  const std::string suffix = config.cqf.api_body_suffix.value_or(".pbdy");
  return fmt::format("{}{}{}/{}/{}{}", prefix, token, bucket, body_prefix, digest_text, suffix);
}

bool queue_reply_accepted(const json& reply) {
  // Only a JSON object whose "status" is exactly the string "success" is accepted; any other
  // reply, including one with a non-string status, is a refusal.
  if (!reply.is_object()) return false;
  auto status = reply.find("status");
  return status != reply.end() && status->is_string() && status->get_ref<const std::string&>() == "success";
}

std::optional<std::string> queue_message_id(const json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto response = reply.find("response");
  if (response == reply.end() || !response->is_object()) return std::nullopt;
  auto id = response->find("MessageId");
  if (id == response->end()) return std::nullopt;
  // The id may be any JSON type; what is returned is its compact text.
  return compact_text(*id);
}

namespace {

base_utils::Task<PostResult> post_event_body(const ExchangePost& post, DocumentEnvironment& environment) {
  // The steps run in order: configuration, both uploads, document, queue post. A failure at any
  // step ends the call with that step's text.
  auto config = start_body(kApiNotAvailable);
  if (!config) co_return fail(std::move(config.error()));
  auto input = co_await upload_exchange(post, *config, false);
  if (!input) co_return fail(std::move(input.error()));

  const json document = build_api_event(*input, environment);
  // Secrets the document would hide stay known while it is logged, posted and previewed.
  const base_utils::KnownSecrets known(dump_hides(document));
  log_document_dump(DocumentDump::ApiEvent, document);
  auto reply = co_await post_api_queue(document);
  if (!reply) co_return fail(std::move(reply.error()));
  DLOG_DEBUG(kTarget, "post_event: API Event Queue Response: {}", reply_preview(*reply, document));
  if (!queue_reply_accepted(*reply)) co_return fail(refusal("API event queue post failed: {}", *reply, document));
  // A missing id is logged as "Unknown"; it does not fail the call.
  DLOG_INFO(kTarget, "Message sent to API event queue: MessageId: {}", queue_message_id(*reply).value_or("Unknown"));
  co_return true;
}

base_utils::Task<PostResult> post_normalized_event_body(const ExchangePost& post, DocumentEnvironment& environment) {
  auto config = start_body(kApiNotAvailable);
  if (!config) co_return fail(std::move(config.error()));
  auto input = co_await upload_exchange(post, *config, true);
  if (!input) co_return fail(std::move(input.error()));

  // Records go one after the other; a refusal drops those not yet posted.
  const std::vector<EventRecordInput> records = normalized_event_record_inputs(*input, environment);
  for (const EventRecordInput& record_input : records) {
    // Each record gets its own scope of known secrets, which ends before the next record is built.
    const json record = build_normalized_record(record_input);
    const base_utils::KnownSecrets known(dump_hides(record));
    log_document_dump(DocumentDump::NormalizedEvent, record);
    auto reply = co_await post_s3_queue(record);
    if (!reply) co_return fail(std::move(reply.error()));
    if (!queue_reply_accepted(*reply)) co_return fail(refusal("S3eventQueue post failed: {}", *reply, record));
    // A record whose reply has no id still counts as posted.
    if (auto id = queue_message_id(*reply)) {
      DLOG_INFO(kTarget, "Normalized event posted to S3eventQueue: {}: MessageId: {}", record_input.id, *id);
    }
  }
  co_return true;
}

base_utils::Task<PostResult> post_ws_message_body(const WsMessagePost& post, DocumentEnvironment& environment) {
  auto config = start_body(kApiNotAvailable);
  if (!config) co_return fail(std::move(config.error()));
  const WsMessageInput input = ws_input(post, *config);
  DLOG_DEBUG(kTarget, "post_ws_message storage_path: {} direction: {}", input.storage_path, input.direction);
  // The body is uploaded before the document is built, so a failed upload means nothing is posted
  // to the queue.
  auto uploaded = co_await upload_body(input.storage_path, post.raw, input.content_type, post.api_path,
                              "Failed to upload WS message body to storage: {}");
  if (!uploaded) co_return fail(std::move(uploaded.error()));
  DLOG_DEBUG(kTarget, "WS message body uploaded: {}", reply_preview(*uploaded));

  const json document = build_ws_event(input, environment);
  const base_utils::KnownSecrets known(dump_hides(document));
  log_document_dump(DocumentDump::WsEvent, document);
  auto reply = co_await post_api_queue(document);
  if (!reply) co_return fail(std::move(reply.error()));
  DLOG_DEBUG(kTarget, "post_ws_message: API Event Queue Response: {}", reply_preview(*reply, document));
  if (!queue_reply_accepted(*reply)) co_return fail(refusal("WS event queue post failed: {}", *reply, document));
  if (auto id = queue_message_id(*reply)) DLOG_DEBUG(kTarget, "WS event posted: MessageId: {}", *id);
  co_return true;
}

base_utils::Task<PostResult> post_normalized_ws_message_body(const WsMessagePost& post, DocumentEnvironment& environment) {
  auto config = start_body(kApiNotAvailable);
  if (!config) co_return fail(std::move(config.error()));
  const WsMessageInput input = ws_input(post, *config);
  DLOG_DEBUG(kTarget, "post_normalized_ws_message: uploading body: '{}'", input.storage_path);
  auto uploaded = co_await upload_body(input.storage_path, post.raw, input.content_type, post.api_path,
                              "Failed to upload WS message body to storage: {}");
  if (!uploaded) co_return fail(std::move(uploaded.error()));

  // Unlike the exchange path, a normalized WebSocket message yields a single record.
  const json record = build_normalized_record(normalized_ws_record_input(input, environment));
  const base_utils::KnownSecrets known(dump_hides(record));
  log_document_dump(DocumentDump::NormalizedWsEvent, record);
  auto reply = co_await post_s3_queue(record);
  if (!reply) co_return fail(std::move(reply.error()));
  if (!queue_reply_accepted(*reply)) co_return fail(refusal("S3eventQueue WS post failed: {}", *reply, record));
  if (auto id = queue_message_id(*reply)) {
    DLOG_DEBUG(kTarget, "Normalized WS event posted to S3eventQueue: {}: MessageId: {}", post.api_id, *id);
  }
  co_return true;
}

base_utils::Task<PostResult> post_redaction_event_body(const RedactionPost& post, DocumentEnvironment& environment) {
  // This path reports unavailability with its own text rather than kApiNotAvailable.
  auto config = start_body("API functionality not available.");
  if (!config) co_return fail(std::move(config.error()));
  RedactionEventInput input;
  input.api_id = post.api_id;
  input.api_path = post.api_path;
  input.direction = post.direction;
  // Only the redacted bytes are stored, keyed by their own digest.
  input.digest = digest_text(post.redacted_sha256);
  input.redacted_input_bytes = post.redacted_input_bytes;
  input.storage_path = body_storage_path(*config, input.digest);
  input.api_host = post.api_host;
  input.from_host = post.from_host;
  input.content_type = effective_content_type(post.content_type);
  input.obo = post.obo;
  input.metadata = post.metadata;
  DLOG_DEBUG(kTarget, "post_redaction_event: uploading redacted body: '{}'", input.storage_path);
  auto uploaded = co_await upload_body(input.storage_path, post.redacted_bytes, input.content_type, post.api_path,
                              "Failed to upload redacted body to storage: {}");
  if (!uploaded) co_return fail(std::move(uploaded.error()));

  const json record = build_redaction_record(input, environment);
  const base_utils::KnownSecrets known(dump_hides(record));
  log_document_dump(DocumentDump::RedactionEvent, record);
  auto reply = co_await post_s3_queue(record);
  if (!reply) co_return fail(std::move(reply.error()));
  if (!queue_reply_accepted(*reply)) co_return fail(refusal("S3eventQueue redaction post failed: {}", *reply, record));
  if (auto id = queue_message_id(*reply)) {
    // The id logged is the record's "R.ID", or empty text when the record lacks one.
    DLOG_INFO(kTarget, "Redaction event posted to S3eventQueue: {}: MessageId: {}",
              record.value("R.ID", std::string()), *id);
  }
  co_return true;
}

// A body run with the credentials its call carries known, and taken from
// its failure's text, which is shown after the call.
template <typename Post>
base_utils::Task<PostResult> with_carried_secrets(const Post& post, DocumentEnvironment& environment,
                                                  base_utils::Task<PostResult> (*body)(const Post&,
                                                                                       DocumentEnvironment&)) {
  // without_known_secrets runs before `carried` is destroyed; if it ran outside this scope, the
  // text would be scrubbed without these secrets.
  const base_utils::KnownSecrets carried(post_secrets(post));
  co_return without_known_secrets(co_await body(post, environment));
}

}  // namespace

base_utils::Task<PostResult> post_event_async(const ExchangePost& post, DocumentEnvironment& environment) {
  // The task holds references to post and environment, so both must stay alive until it completes.
  return with_carried_secrets(post, environment, &post_event_body);
}

base_utils::Task<PostResult> post_normalized_event_async(const ExchangePost& post, DocumentEnvironment& environment) {
  return with_carried_secrets(post, environment, &post_normalized_event_body);
}

base_utils::Task<PostResult> post_ws_message_async(const WsMessagePost& post, DocumentEnvironment& environment) {
  return with_carried_secrets(post, environment, &post_ws_message_body);
}

base_utils::Task<PostResult> post_normalized_ws_message_async(const WsMessagePost& post, DocumentEnvironment& environment) {
  return with_carried_secrets(post, environment, &post_normalized_ws_message_body);
}

base_utils::Task<PostResult> post_redaction_event_async(const RedactionPost& post, DocumentEnvironment& environment) {
  return with_carried_secrets(post, environment, &post_redaction_event_body);
}

PostResult post_event(const ExchangePost& post, DocumentEnvironment& environment) {
  // The task is created and run in one expression, so the references it holds stay valid;
  // backend::cancel_requested is passed as the cancellation check.
  return base_utils::run_blocking(post_event_async(post, environment), backend::cancel_requested);
}

PostResult post_normalized_event(const ExchangePost& post, DocumentEnvironment& environment) {
  return base_utils::run_blocking(post_normalized_event_async(post, environment), backend::cancel_requested);
}

PostResult post_ws_message(const WsMessagePost& post, DocumentEnvironment& environment) {
  return base_utils::run_blocking(post_ws_message_async(post, environment), backend::cancel_requested);
}

PostResult post_normalized_ws_message(const WsMessagePost& post, DocumentEnvironment& environment) {
  return base_utils::run_blocking(post_normalized_ws_message_async(post, environment), backend::cancel_requested);
}

PostResult post_redaction_event(const RedactionPost& post, DocumentEnvironment& environment) {
  return base_utils::run_blocking(post_redaction_event_async(post, environment), backend::cancel_requested);
}

}  // namespace dodidod::streaming_core::events
