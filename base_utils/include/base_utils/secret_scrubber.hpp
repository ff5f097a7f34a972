#pragma once
// The one door every text leaves by (log records, exception texts at the
// Python boundary, warnings): the module knows which secrets it holds, so it
// removes them, in whatever form a text quotes them, instead of guessing
// them from their shape. Only texts pass here: what is sent, returned or
// stored is never changed.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dodidod::base_utils {

// Secrets shorter than this are not taken: hiding them would garble every
// text and protect nothing.
inline constexpr std::size_t kMinKnownSecret = 3;

// The secrets that came in through one kind of setting (the API key and
// host, the loaded configuration, the deployment document, the database
// settings), replacing what that kind held before: the next configure
// replaces them, process-wide.
void set_setting_secrets(std::string_view kind, std::vector<std::string> pieces);

struct SecretRegistry;
struct SecretGroup;

// The secrets of one call in flight (its credential headers and members, its
// query values and user information), held process-wide for as long as this
// object lives, so a record made on any thread the call uses is cleared of
// them. A call that moves between threads carries it along (a shared_ptr).
class KnownSecrets {
 public:
  explicit KnownSecrets(std::vector<std::string> pieces);
  ~KnownSecrets();
  KnownSecrets(const KnownSecrets&) = delete;
  KnownSecrets& operator=(const KnownSecrets&) = delete;

 private:
  friend struct SecretRegistry;
  friend struct SecretGroup;
  std::vector<std::string> pieces_;
  // Where the registry holds it; guarded by the registry's lock.
  SecretGroup* group_ = nullptr;
  std::size_t slot_ = 0;
};

// The pieces of a locator (URL, host, endpoint, path, file name, DSN) that
// are secret: user information and its password, query, fragment and
// matrix values, and the values of credential keywords ("password=...").
std::vector<std::string> locator_secrets(std::string_view text);

// The secrets of a host as a setting or a caller names it ("user:pw@h",
// "https://user:pw@h/?t=x"): those of a locator, and the user and the
// password of its user information each on its own, as a peer may quote
// either alone.
std::vector<std::string> host_secrets(std::string_view host);

// The secrets one setting holds: the whole value when its name is a
// credential's (is_credential_name), else the secret pieces of a locator or
// DSN it may be.
std::vector<std::string> setting_secrets(std::string_view name, std::string_view value);

// The values of credential keywords in a text written as "****"
// ("host=h password=x dbname=d" shows as "host=h password=**** dbname=d"):
// for a peer's reply, which may carry secrets not known yet.
void mask_credential_keywords(std::string& text);

// The door: URL credentials and every known secret,
// raw or JSON-escaped, percent-encoded or in Python's repr, written as "****". Costs a load and a
// test when no secret is known.
void scrub_text(std::string& text);
std::string scrubbed(std::string_view text);
// The door for a text that is the same each time (a call site's format
// string alone): `clean_under` keeps the version of the set of known
// secrets under which it last passed unchanged, so that while the set stays
// the same the text is not read again.
void scrub_constant_text(std::string& text, std::atomic<std::uint64_t>& clean_under);

// Every known secret in the text written as "****" (the door without the
// URL masker).
void hide_known_secrets(std::string& text);
bool has_known_secrets();

// A peer's reply as a text may show it: every run of 8 or more bytes that
// also stands in the request it answers (its URL, header values and body),
// read raw or with JSON and percent escapes undone on either side, written
// as "****". Linear in reply and request.
std::string without_echo(std::string_view reply, std::span<const std::string_view> request);

// A text read with its escapes undone once, as the door reads it: each byte
// of `text` came from the bytes [from, to) of the text read.
struct TextReading {
  std::string text;
  std::vector<std::uint32_t> from;
  std::vector<std::uint32_t> to;
};
// Which escapes a reading undoes: JSON's alone (a string literal's
// content), or every one the door reads (JSON, repr, percent, entities).
enum class Escapes { Json, All };
// Nothing when the text holds no such escape.
std::optional<TextReading> read_escapes(std::string_view text, Escapes escapes);

// For benchmarks only: the same run with the door left open, to weigh it.
void set_scrubber_bypassed(bool bypassed);

}  // namespace dodidod::base_utils
