#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <coroutine>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "base_utils/file_descriptor.hpp"
#include "base_utils/log.hpp"
#include "base_utils/secret_scrubber.hpp"
#include "base_utils/url_secrets.hpp"
#include "streaming_core/backend/client_state.hpp"
#include "streaming_core/backend/http_client.hpp"
#include "streaming_core/backend/storage.hpp"
#include "streaming_core/errors.hpp"
#include "streaming_core/events/event_inputs.hpp"
#include "streaming_core/events/json_text.hpp"
#include "streaming_core/events/posting.hpp"

#include "builder_support.hpp"

DODIDOD_LOG_MODULE("streaming_core::object_post")

namespace dodidod::streaming_core::events {

namespace {

using nlohmann::json;

constexpr std::string_view kTarget = "dodidod::tazel_apis";

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

std::expected<std::string, std::string> read_local_object(const std::string& path, std::uint64_t limit) {
  base_utils::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    return fail(fmt::format("Local file not found: {}", io_error_text(std::error_code(errno, std::system_category()))));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(format_io_error(std::error_code(errno, std::system_category())));
  if (!S_ISREG(info.st_mode)) return fail("IO error: not a regular file");
  const auto too_large = [&] { return fail(fmt::format("IO error: file larger than {} bytes", limit)); };
  if (static_cast<std::uint64_t>(info.st_size) > limit) return too_large();

  // Files under /proc report 0 bytes: the limit counts what is read.
  // One byte beyond the reported size shows a file that grew.
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) + 1 : 65536));
  std::uint64_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (filled > limit) return too_large();
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit + 1, filled * 2)));
    }
    const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(format_io_error(std::error_code(errno, std::system_category())));
    }
    if (got == 0) break;
    filled += static_cast<std::uint64_t>(got);
  }
  if (filled > limit) return too_large();
  bytes.resize(static_cast<std::size_t>(filled));
  return bytes;
}

base_utils::Task<std::expected<void, std::string>> send_object_event_async(const ObjectEventInput& input,
                                                                           const ObjectEventInput& shown,
                                                                           DocumentEnvironment& environment) {
  auto stamp = stamp_object_event(environment);
  if (!stamp) co_return fail(std::move(stamp.error()));
  const json document = object_event_document(input, *stamp);
  // The dump is built from the texts as shown: a piece whose user information
  // was trimmed into a path cannot be recognised in the document itself.
  const json shown_document = object_event_document(shown, *stamp);
  const base_utils::KnownSecrets known(dump_hides(document, shown_document));
  log_document_dump(DocumentDump::ObjectEvent, shown_document);
  auto reply = co_await backend::post_to_s3_event_queue_async(compact_text(document));
  if (!reply) co_return fail(fmt::format("API error: {}", reply.error().display()));
  DLOG_DEBUG(kTarget, "sqs_post: SQS Response: {}", reply_preview(*reply, document));
  if (!queue_reply_accepted(*reply))
    co_return fail(fmt::format("SQS post failed: {}", reply_preview(*reply, document)));
  DLOG_INFO(kTarget, "Message sent to SQS queue: MessageId: {}", queue_message_id(*reply).value_or("Unknown"));
  co_return std::expected<void, std::string>{};
}

namespace {

// The event after the upload, in a frame of its own: a waiting upload's
// frame then holds none of the event's texts. They are derived again from the
// same arguments rather than held through the upload.
base_utils::Task<PostResult> post_object_event_async(const ObjectPost& post, std::string mime_text,
                                                     std::uint64_t byte_count, DocumentEnvironment& environment) {
  auto derived = derive_object_paths(post.output_path, post.owner, post.bucket, post.bucket_host);
  if (!derived) co_return fail(std::move(derived.error()));
  const ObjectPaths& paths = *derived;
  // Read once: the dumped event names the host the posted one carries.
  const std::string host = object_host(post.from_host, environment);
  auto event_input = [&](const ObjectTexts& texts) {
    ObjectEventInput event;
    event.owner_part = texts.owner_part;
    event.full_path = texts.full_path;
    event.host = host;
    event.bucket_text = texts.bucket_text;
    event.object_name = texts.object_name;
    event.mime_text = mime_text;
    event.bucket_host_text = texts.bucket_host_text;
    event.byte_count = byte_count;
    return event;
  };
  const ObjectEventInput posted = event_input(paths);
  const ObjectEventInput dumped = event_input(paths.shown);
  if (auto sent = co_await send_object_event_async(posted, dumped, environment); !sent)
    co_return fail(std::move(sent.error()));
  DLOG_INFO(kTarget, "SQS message sent for {}", paths.shown.object_name);
  co_return true;
}

// What the upload needs and holds while it waits, worked out in a plain
// function: a coroutine's frame would keep every temporary of these steps
// for as long as the upload waits.
struct ObjectUpload {
  std::string shown_storage_path;
  std::string file_bytes;
  std::string_view bytes;
  std::string mime_text{kDefaultContentType};
  std::optional<backend::Uploading> waiting;  // none for an empty object
};

std::expected<std::unique_ptr<ObjectUpload>, std::string> prepare_object_upload(const ObjectPost& post) {
  if (!backend::is_api_configured()) return fail(std::string(kApiNotAvailable));
  // Checked before the file is opened and before any request.
  auto paths = derive_object_paths(post.output_path, post.owner, post.bucket, post.bucket_host);
  if (!paths) return fail(std::move(paths.error()));
  const ObjectTexts& shown = paths->shown;
  DLOG_DEBUG(kTarget, "File '{}'", shown.full_path);
  auto upload = std::make_unique<ObjectUpload>();

  switch (post.data.kind) {
    case ObjectData::Kind::Bytes:
      upload->bytes = post.data.bytes;
      break;
    case ObjectData::Kind::LocalFile: {
      auto read = read_local_object(post.data.path);
      if (!read) return fail(std::move(read.error()));
      upload->file_bytes = std::move(*read);
      upload->bytes = upload->file_bytes;
      // Downloaded files are often named after their URL, query and all.
      DLOG_DEBUG(kTarget, "Local file '{}' read successfully.", base_utils::mask_path_secrets(post.data.path));
      break;
    }
    case ObjectData::Kind::Empty:
      break;
  }
  if (post.data.kind != ObjectData::Kind::Empty) {
    upload->mime_text = backend::guess_mime_type(upload->bytes, paths->name_part, shown.name_part);
    upload->shown_storage_path = shown.storage_path;
    upload->waiting.emplace(backend::uploading(paths->storage_path, upload->bytes, upload->mime_text,
                                               paths->name_part, upload->shown_storage_path));
  }
  return upload;
}

// The upload's end as the post sees it: the text of its failure, or none.
std::optional<std::string> upload_failure(ObjectUpload& upload) {
  auto reply = upload.waiting->await_resume();
  // The upload's texts go once it ends.
  upload.waiting.reset();
  if (!reply) return fmt::format("Failed to upload to storage: {}", reply.error().display());
  DLOG_DEBUG(kTarget, "Successfully uploaded '{}' to storage using API.", upload.shown_storage_path);
  DLOG_DEBUG(kTarget, "API response: {}", reply_preview(*reply));
  return std::nullopt;
}

// Awaited in place of the upload itself: the post's frame then keeps no
// room for the upload's reply, only for its failure's text.
struct UploadEnd {
  ObjectUpload& upload;

  bool await_ready() const noexcept { return upload.waiting->await_ready(); }
  void await_suspend(std::coroutine_handle<> caller) { upload.waiting->await_suspend(caller); }
  std::optional<std::string> await_resume() { return upload_failure(upload); }
};

base_utils::Task<PostResult> post_object_body(const ObjectPost& post, DocumentEnvironment& environment) {
  auto prepared = prepare_object_upload(post);
  if (!prepared) co_return fail(std::move(prepared.error()));
  ObjectUpload& upload = **prepared;
  if (upload.waiting) {
    UploadEnd ended{upload};
    if (auto failure = co_await ended) co_return fail(std::move(*failure));
  }
  co_return co_await post_object_event_async(post, std::move(upload.mime_text), upload.bytes.size(), environment);
}

}  // namespace

base_utils::Task<PostResult> post_object_async(const ObjectPost& post, DocumentEnvironment& environment) {
  // The credentials the call carries are known while it runs, and taken
  // from its failure's text, which is shown after.
  const auto text = [](const std::optional<std::string>& given) { return given ? std::string_view(*given) : ""; };
  const std::string_view hosts[] = {text(post.bucket_host), text(post.from_host)};
  const std::string_view paths[] = {post.output_path, post.owner, text(post.bucket), post.data.path};
  const base_utils::KnownSecrets carried(call_secrets(std::nullopt, hosts, paths));
  PostResult result = co_await post_object_body(post, environment);
  if (!result) base_utils::hide_known_secrets(result.error());
  co_return result;
}

std::expected<void, std::string> send_object_event(const ObjectEventInput& input, const ObjectEventInput& shown,
                                                   DocumentEnvironment& environment) {
  return base_utils::run_blocking(send_object_event_async(input, shown, environment), backend::cancel_requested);
}

PostResult post_object(const ObjectPost& post, DocumentEnvironment& environment) {
  return base_utils::run_blocking(post_object_async(post, environment), backend::cancel_requested);
}

}  // namespace dodidod::streaming_core::events
