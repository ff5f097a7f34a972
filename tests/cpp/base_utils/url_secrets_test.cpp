#include <gtest/gtest.h>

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
  };
  for (const auto& c : cases) EXPECT_EQ(mask_url_secrets(c.text), c.shown) << c.text;
}

TEST(UrlSecrets, QueryValuesAloneKeepTheirNames) {
  EXPECT_EQ(mask_query_values("token=abc&page=2"), "token=****&page=****");
  EXPECT_EQ(mask_query_values("a=1;b=2"), "a=****;b=****");
  EXPECT_EQ(mask_query_values("secretvalue"), "****");
  EXPECT_EQ(mask_query_values("a=&b"), "a=&****");
  EXPECT_EQ(mask_query_values(""), "");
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
