#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base_utils/log.hpp"
#include "base_utils/log_capture.hpp"
#include "base_utils/url_secrets.hpp"

DODIDOD_LOG_MODULE("base_utils::url_secrets_test")

namespace dodidod::base_utils {
namespace {

TEST(UrlSecrets, UserInformationAndQueryValuesAreMaskedWhereverAUrlStands) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"no url here", "no url here"},
      {"http://host:8080/v1", "http://host:8080/v1"},
      {"Check if http://admin:PASS@127.0.0.1:9 is running", "Check if http://****@127.0.0.1:9 is running"},
      // A user name alone is user information too.
      {"http://me@host/x", "http://****@host/x"},
      // The last "@" ends the user information: a password may hold "@" and ":".
      {"https://u:p@ss:w@rd@host/", "https://****@host/"},
      {"Constructed URL: http://a:b@h/v1/config", "Constructed URL: http://****@h/v1/config"},
      // An "@" in the path is not user information.
      {"http://h/users/@me", "http://h/users/@me"},
      {"http://h/q?token=abc&page=2", "http://h/q?token=****&page=****"},
      {"http://h/q?flag&empty=&t=x#frag=y", "http://h/q?****&empty=&t=****#frag=****"},
      {"http://u:p@h?a=1", "http://****@h?a=****"},
      // Each URL of a text, in quotes, lists and debug renderings.
      {R"(hosts=["http://a:1@x", "https://b:2@y"])", R"(hosts=["http://****@x", "https://****@y"])"},
      {R"(String("postgresql://user:*****@db:5432/d"))", R"(String("postgresql://****@db:5432/d"))"},
      // A URL inside a query is part of the masked value.
      {"http://me@127.0.0.1:8080/?next=a://b:c@d", "http://****@127.0.0.1:8080/?next=****"},
      {"x://", "x://"},
      {"://@", "://@"},
      // A URL in the path of another is found as well.
      {"http://h/to/http://u:p@x", "http://h/to/http://****@x"},
      {"http://u:p@h/to/http://v:q@x", "http://****@h/to/http://****@x"},
      // A scheme in any letter case; matrix parameters; a query that
      // travels percent-encoded in the path.
      {"failed for HTTPS://u:SD1a@127.0.0.1:8080/v1/config", "failed for HTTPS://****@127.0.0.1:8080/v1/config"},
      {"Http://h/reports/x.csv;jsessionid=SGj", "Http://h/reports/x.csv;jsessionid=****"},
      {"http://h/x;sig=a;v/y;n=?t=b", "http://h/x;sig=****;****/y;n=?t=****"},
      {"get http://h/a%3FX-Amz-Signature=SGk done", "get http://h/a%3FX-Amz-Signature=**** done"},
      {"http://h/a%3fsig%3DSGk%26page%3D2#f", "http://h/a%3fsig%3D****%26page%3D****#****"},
      {"http://h/a%23token=x", "http://h/a%23token=****"},
      {"http://h/to/HTTP://v:q@x;sid=y", "http://h/to/HTTP://****@x;sid=****"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_url_secrets(c.text), c.shown) << c.text;
}

TEST(UrlSecrets, HostsAndPathsStandingAloneAreMaskedWithOrWithoutAScheme) {
  const struct {
    const char* text;
    const char* host;  // as mask_host_secrets shows it
    const char* path;  // as mask_path_secrets shows it
  } cases[] = {
      {"user:pw@h.example", "****@h.example", "****@h.example"},
      {"user@h.example:8443", "****@h.example:8443", "user@h.example:8443"},
      {"u:p@ss@h/v1/items?sig=abc", "****@h/v1/items?sig=****", "****@h/v1/items?sig=****"},
      {"h.example:8443", "h.example:8443", "h.example:8443"},
      {"reports/x.csv?sig=abc", "reports/x.csv?sig=****", "reports/x.csv?sig=****"},
      {"a/b?x=1#frag", "a/b?x=****#****", "a/b?x=****#****"},
      // An "@" of a path is no user information.
      {"alice@corp/x", "****@corp/x", "alice@corp/x"},
      {"/users/@me", "/users/@me", "/users/@me"},
      // A segment "name:password@host" is an authority whose slashes were trimmed.
      {"/alice/u:p@files.example/a.csv", "****@files.example/a.csv", "/alice/****@files.example/a.csv"},
      {"a/b:c/d@e?x=y:z@w", "****@e?x=****", "a/b:c/d@e?x=****"},
      {"h/users/@me", "h/users/@me", "h/users/@me"},
      {"@h", "@h", "@h"},
      {"", "", ""},
      // An authority after "//" or a scheme; URLs that stand in the path.
      {"//u:p@h/x", "//****@h/x", "//****@h/x"},
      {"https://u:p@h/a?b=c", "https://****@h/a?b=****", "https://****@h/a?b=****"},
      {"docs/to/http://u:p@h", "docs/to/http://****@h", "docs/to/http://****@h"},
      {"HTTPS://u:SD1a@127.0.0.1:8080", "HTTPS://****@127.0.0.1:8080", "HTTPS://****@127.0.0.1:8080"},
      {"hTTp://u:p@h/a;sig=x", "hTTp://****@h/a;sig=****", "hTTp://****@h/a;sig=****"},
      // Endpoints, URIs and file names as settings hold them.
      {"admin:SH1a@opensearch.internal:9200", "****@opensearch.internal:9200", "****@opensearch.internal:9200"},
      {"enrich.example/v1?api_key=SH1b", "enrich.example/v1?api_key=****", "enrich.example/v1?api_key=****"},
      {"/v1/storage?sig=SH1c", "/v1/storage?sig=****", "/v1/storage?sig=****"},
      {"/etc/app/deploy.json?X-Amz-Signature=SD8a", "/etc/app/deploy.json?X-Amz-Signature=****",
       "/etc/app/deploy.json?X-Amz-Signature=****"},
      // Matrix parameters and queries encoded into a name.
      {"alice/reports/x.csv;jsessionid=SGj", "alice/reports/x.csv;jsessionid=****",
       "alice/reports/x.csv;jsessionid=****"},
      {"reports/x.csv%3FX-Amz-Signature=SGk", "reports/x.csv%3FX-Amz-Signature=****",
       "reports/x.csv%3FX-Amz-Signature=****"},
      {"a/b;v=1/c.csv%3fsig%3Dx%26n%3D2", "a/b;v=****/c.csv%3fsig%3D****%26n%3D****",
       "a/b;v=****/c.csv%3fsig%3D****%26n%3D****"},
      // What only looks like them stays: an encoded blank, a "%3" at the end.
      {"a/x%20y.csv%3", "a/x%20y.csv%3", "a/x%20y.csv%3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mask_host_secrets(c.text), c.host) << c.text;
    EXPECT_EQ(mask_path_secrets(c.text), c.path) << c.text;
  }
  // Running text is left to mask_url_secrets, which needs a scheme.
  EXPECT_EQ(mask_url_secrets("mail alice@example.com about h.example/a?x=1"),
            "mail alice@example.com about h.example/a?x=1");
}

TEST(UrlSecrets, UserInformationWithRawDelimitersEndsAtItsLastAt) {
  const struct {
    const char* text;
    const char* host;  // as mask_host_secrets shows it
  } cases[] = {
      {"bob:pw#x@h.example", "****@h.example"},
      {"bob:p/w@h.example/v1", "****@h.example/v1"},
      {"bob:p?w@h.example?sig=1", "****@h.example?sig=****"},
      {"bob:p w@bad host", "****@bad host"},
      {"bob:p#/? w@h.example:8443/a?b=c", "****@h.example:8443/a?b=****"},
      // A digit-only password reads like a port: the "@" after the path start still ends it.
      {"bob:12/34@h", "****@h"},
      {"u:p@ss/w@h/x", "****@h/x"},
      {"https://bob:pw#x@h.example/a", "https://****@h.example/a"},
      {"  bob:pw@h.example", "****@h.example"},
      // What follows a host is a path, a query or a URL of its own.
      {"h.example/users/@me", "h.example/users/@me"},
      {"h.example:80/users/@me", "h.example:80/users/@me"},
      {"h.example/?mail=a@b.example", "h.example/?mail=****"},
      // Without a "name=" it may as well be a password: "pw?x" of bob.
      {"pw?x@h.example", "****@h.example"},
      {"h.example/a#b@c", "****@c"},
      {"u:p@h/users/@me", "****@h/users/@me"},
      {"[::1]:8080/x", "[::1]:8080/x"},
      {"u:p@h/to/http://v:q@x", "****@h/to/http://****@x"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_host_secrets(c.text), c.host) << c.text;
  // Running text: a URL ends at a blank or a quote, so a raw blank of a
  // password is beyond reach there; the other delimiters are not.
  EXPECT_EQ(mask_url_secrets("Constructed URL: http://bob:p/w#x?y@h.example/v1/config and more"),
            "Constructed URL: http://****@h.example/v1/config and more");
  EXPECT_EQ(mask_url_secrets("'http://bob:pw?x@h' and 'http://h/?m=a@b'"), "'http://****@h' and 'http://h/?m=****'");
}

TEST(UrlSecrets, QueryValuesAloneKeepTheirNames) {
  EXPECT_EQ(mask_query_values("token=abc&page=2"), "token=****&page=****");
  EXPECT_EQ(mask_query_values("a=1;b=2"), "a=****;b=****");
  EXPECT_EQ(mask_query_values("secretvalue"), "****");
  EXPECT_EQ(mask_query_values("a=&b"), "a=&****");
  // Separators and "=" that travel percent-encoded split the same way.
  EXPECT_EQ(mask_query_values("a=1%26token%3Dx"), "a=****%26token%3D****");
  EXPECT_EQ(mask_query_values("X-Amz-Signature%3dabc%3bn=2"), "X-Amz-Signature%3d****%3bn=****");
  EXPECT_EQ(mask_query_values(""), "");
}

TEST(UrlSecrets, TextsOfDelimitersAndEncodingsAloneAreMaskedWithinBounds) {
  // Seeded texts of nothing but the bytes the masker looks at, cut anywhere
  // ("%3" at the end, "://" at the start): every function keeps within the
  // text (the sanitizer build checks), masks a query value that follows,
  // and leaves a text without "://", "@", "?", "#", ";" or "%" as it is.
  std::mt19937 random(46);
  const std::string_view alphabet = "a/:@?#;=&%3FfDd26B ";
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const std::size_t size = random() % 24;
    for (std::size_t i = 0; i < size; ++i) text += alphabet[random() % alphabet.size()];
    const std::string secret = text + "?t=SECRETVALUE";
    for (const std::string& shown : {mask_url_secrets(text), mask_host_secrets(text), mask_path_secrets(text),
                                     mask_query_values(text)})
      EXPECT_LE(shown.size(), 5 * text.size() + 4) << text;
    EXPECT_EQ(mask_host_secrets(secret).find("SECRETVALUE"), std::string::npos) << secret << " shown as " << mask_host_secrets(secret);
    EXPECT_EQ(mask_path_secrets(secret).find("SECRETVALUE"), std::string::npos) << secret << " shown as " << mask_path_secrets(secret);
    if (text.find_first_of("@?#;%:") == std::string::npos) {
      EXPECT_EQ(mask_host_secrets(text), text);
      EXPECT_EQ(mask_path_secrets(text), text);
    }
  }
}

TEST(UrlSecrets, HiddenPiecesAreWhatTheMaskedFormWritesAsStars) {
  const struct {
    const char* given;
    std::vector<std::string> pieces;
  } cases[] = {
      {"u:p@h/a?t=x&n=y", {"u:p", "x", "y"}},
      {"//bob:p w#x@h.example/a.csv", {"bob:p w#x"}},
      {"h.example/users/@me", {}},
      {"", {}},
      {"/alice/u:p@files.example/x?sig=s", {"u:p", "s"}},
  };
  for (const auto& c : cases) {
    const std::string shown = mask_path_secrets(c.given).starts_with("/") ? mask_path_secrets(c.given)
                                                                           : mask_host_secrets(c.given);
    EXPECT_EQ(hidden_pieces(c.given, shown), c.pieces) << c.given << " shown as " << shown;
  }
  EXPECT_EQ(hidden_pieces("token=abc", "token=abc"), std::vector<std::string>{});
  // A masked form that changed bytes outside its stars hides all it cannot place.
  EXPECT_EQ(hidden_pieces("Token=abc", "token=****"), std::vector<std::string>{"Token=abc"});
  EXPECT_EQ(hidden_pieces("a=1 key=abc", "a=1 key=**** tail"), std::vector<std::string>{"abc"});
}

TEST(UrlSecrets, EveryLogRecordPassesThroughTheMask) {
  auto& sink = log::capture();
  DLOG_DEBUG("dodidod::test", "Constructed URL: {}", "http://admin:PASS@127.0.0.1:1/v1?token=T0K");
  DLOG_ERROR("dodidod::test", "Check if {} is running", "https://admin:PASS@h");
  log::emit_after([] { DLOG_WARN("dodidod::test", "kept {}", "http://u:PASS@h"); });
  EXPECT_EQ(sink.messages("dodidod::test"),
            (std::vector<std::string>{"Constructed URL: http://****@127.0.0.1:1/v1?token=****",
                                      "Check if https://****@h is running", "kept http://****@h"}));
}

}  // namespace
}  // namespace dodidod::base_utils
