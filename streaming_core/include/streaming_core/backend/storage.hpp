#pragma once
// Storage uploads (one PUT, never retried) and the two event-queue posts
// (through the retrying request routine), with the MIME choice of uploaded
// bodies. Each is a task that waits on the I/O loop, with a blocking form
// that waits for it on the calling thread; the upload also an awaitable
// that the awaiting task's frame holds.

#include <coroutine>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base_utils/task.hpp"
#include "streaming_core/backend/api_error.hpp"
#include "streaming_core/backend/http_client.hpp"

namespace dodidod::streaming_core::backend {

// PUTs `data` to the storage endpoint, trailing "/" removed, then "/" and the
// object path. An explicit MIME type (empty included) is sent as it is;
// without one the type is guessed from the file name and the data. A "." or
// ".." segment or a control character in the path is refused; characters a
// URL path cannot carry are percent-encoded. Log lines show the path as
// `shown_path` when given, else with its query values and user information
// masked.
std::expected<nlohmann::json, ApiError> upload_object(std::string_view object_path, std::string_view data,
                                                      const std::optional<std::string>& mime_type,
                                                      const std::optional<std::string>& file_name,
                                                      std::optional<std::string_view> shown_path = std::nullopt);

// The same as a task; `data` belongs to the caller, who awaits it at once.
base_utils::Task<std::expected<nlohmann::json, ApiError>> upload_object_async(
    std::string object_path, std::string_view data, std::optional<std::string> mime_type,
    std::optional<std::string> file_name, std::optional<std::string> shown_path = std::nullopt);

struct PreparedUpload;

// One upload as an awaitable: the awaiting task's frame holds it, where a
// coroutine of its own would add a frame for as long as the upload waits.
class Uploading {
 public:
  Uploading();
  Uploading(Uploading&&) noexcept;
  Uploading& operator=(Uploading&&) noexcept;
  ~Uploading();

  bool await_ready() const noexcept { return refused_ != nullptr || sending_.await_ready(); }
  void await_suspend(std::coroutine_handle<> caller) { sending_.await_suspend(caller); }
  std::expected<nlohmann::json, ApiError> await_resume();

 private:
  friend Uploading uploading(const std::string&, std::string_view, const std::optional<std::string>&,
                             const std::optional<std::string>&, const std::optional<std::string>&);

  std::unique_ptr<PreparedUpload> prepared_;
  // Set when the upload was refused before its request was made.
  std::unique_ptr<ApiError> refused_;
  std::string_view data_;
  Sending sending_;
};

// The same as an awaitable for the calling task to await at once; `data`
// belongs to the caller and outlives it, the texts are read at once.
Uploading uploading(const std::string& object_path, std::string_view data,
                    const std::optional<std::string>& mime_type, const std::optional<std::string>& file_name,
                    const std::optional<std::string>& shown_path);

// Parses the record and posts it to the queue endpoint plus "/S3eventQueue"
// (respectively "/APIshdwQueue").
std::expected<nlohmann::json, ApiError> post_to_s3_event_queue(std::string_view record_json);
std::expected<nlohmann::json, ApiError> post_to_api_event_queue(std::string_view record_json);
base_utils::Task<std::expected<nlohmann::json, ApiError>> post_to_s3_event_queue_async(std::string record_json);
base_utils::Task<std::expected<nlohmann::json, ApiError>> post_to_api_event_queue_async(std::string record_json);

// The type registered for the file name's extension (unless it is
// "application/octet-stream"), else the type the data's magic bytes show;
// always a well-formed media type. Its debug line shows the file name as
// `shown_name` when given.
std::string guess_mime_type(std::string_view data, const std::optional<std::string>& file_name,
                            std::optional<std::string_view> shown_name = std::nullopt);

// The first type registered for an extension (any case), if any.
std::optional<std::string_view> mime_type_for_extension(std::string_view extension);

// The MIME type the content's leading bytes show. The content typer owns the
// signature table; this is the one place that asks it.
std::string detect_mime_by_magic(std::string_view data);

}  // namespace dodidod::streaming_core::backend
