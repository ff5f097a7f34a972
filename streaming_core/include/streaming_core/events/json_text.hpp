#pragma once
// JSON text of documents (compact for the back end, indented by two blanks for
// debug dumps) and the masking that keeps secrets out of every log line and
// dump. Documents themselves are never masked: the back end reads them as built.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace dodidod::streaming_core::events {

inline constexpr std::string_view kMaskedValue = "****";

// Invalid UTF-8 in strings is written as U+FFFD rather than failing.
std::string compact_text(const nlohmann::json& document);
std::string indented_text(const nlohmann::json& document);

// A copy for log lines and dumps, at any depth: every text under a member
// whose name is a credential name (base_utils::is_credential_name, as
// written or after full lower-casing) is "****" (numbers, booleans and null show as they are); a member
// whose last word is query has its query values masked ("a=****&t=****"); one
// that holds a host (a word host, "R.API", ...) its user information and query
// values, and one named like a path or URL (path, url, uri, href, ...) its
// query values (base_utils::mask_host_secrets, mask_path_secrets). A
// two-element list whose first element is a text is a name/value pair (the
// header lists of ASGI servers), and so is an object with "name" and "value"
// members (HAR); both are shown by the same rules. Every other text is shown
// as mask_credential_text shows it.
nlohmann::json masked_copy(const nlohmann::json& value);

// The credentials a text carries in itself, as log lines show it: header
// lines ("Authorization: Bearer x", one or many), JSON members and pairs of
// JSON held in it, and credential keywords of form encoding or a DSN
// ("client_secret=x&password=y") written as "****".
std::string mask_credential_text(std::string_view text);
// Whether a text holds anything mask_credential_text reads (a quote, a colon
// or an "="): most values hold none and show as they are.
bool may_carry_credentials(std::string_view text);

// Any text (a back-end reply that quotes the request, JSON or not) as log
// lines and error texts show it, by the same rules: what mask_credential_text
// masks, bearer tokens, paths with a query, and URLs; and without the known
// secrets of the request (base_utils::KnownSecrets), whatever form they stand in.
std::string mask_secret_text(std::string_view text);

// The pieces of a document that its dump hides (`shown`, the document as the
// dump shows it before masking, defaults to the document itself): the
// secrets a back end may quote back from it (base_utils::KnownSecrets),
// with the token of an authorization value ("Bearer x", "Basic x" decoded
// too) and each cookie's value ("sid=x; theme=y") apart.
std::vector<std::string> dump_hides(const nlohmann::json& document);
std::vector<std::string> dump_hides(const nlohmann::json& document, const nlohmann::json& shown);

// The credentials a posting call carries in its arguments, known
// (base_utils::KnownSecrets) for as long as it runs, whatever its texts
// show: what a dump of its metadata hides, the token of an authorization
// value and each cookie's value apart too; the user information of its
// hosts, user and password apart (base_utils::host_secrets); the query and
// user information of its paths.
std::vector<std::string> call_secrets(const std::optional<nlohmann::json>& metadata,
                                      std::span<const std::string_view> hosts,
                                      std::span<const std::string_view> paths);

// What log lines show: the masked copy indented, or in the debug notation.
std::string masked_indented_text(const nlohmann::json& value);
std::string masked_debug_json(const nlohmann::json& value);
// A back-end reply as log lines and error texts show it: the masked debug
// notation without the known secrets of the request (base_utils::KnownSecrets),
// at most its first 1,000 bytes with "... (truncated from N bytes)".
// With the request it answers (the posted document, or its texts), what the
// reply echoes of it is written as "****" too.
std::string reply_preview(const nlohmann::json& reply);
std::string reply_preview(const nlohmann::json& reply, const nlohmann::json& request_document);
std::string reply_preview(const nlohmann::json& reply, std::span<const std::string_view> request);

// The debug dumps of the posted documents, logged on the target
// `dodidod::tazel_apis::sqs_post` only when debug logging is enabled there.
enum class DocumentDump {
  ApiEvent,            // ">>>> SQS EVENT POST full JSON: {}"
  WsEvent,             // "SQS WS EVENT POSTfull JSON: {}"
  NormalizedEvent,     // ">>>> SQS NORMALIZED EVENT POST: {}"
  NormalizedWsEvent,   // "SQS NORMALIZED WS EVENT POST: {}"
  RedactionEvent,      // ">>>> SQS REDACTION EVENT POST: {}"
  ObjectEvent,         // ">>>> SQS OBJECT POST full JSON: {}"
};
void log_document_dump(DocumentDump kind, const nlohmann::json& document);

inline constexpr std::string_view kDumpTarget = "dodidod::tazel_apis::sqs_post";

}  // namespace dodidod::streaming_core::events
