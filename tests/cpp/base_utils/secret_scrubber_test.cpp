#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base_utils/log.hpp"
#include "base_utils/keyword_dsn.hpp"
#include "base_utils/log_capture.hpp"
#include "base_utils/secret_scrubber.hpp"
#include "base_utils/url_secrets.hpp"
#include "base_utils/utf8.hpp"

DODIDOD_LOG_MODULE("base_utils::secret_scrubber_test")

namespace dodidod::base_utils {
namespace {

std::string hidden(std::string text) {
  hide_known_secrets(text);
  return text;
}

TEST(SecretScrubber, ACallsSecretsHoldOnEveryThreadForItsLifetimeOnly) {
  const std::string text = "PUT /v1/storage/alice/bob:pw@h/a.csv and bob:pw again, not b";
  {
    auto call = std::make_shared<KnownSecrets>(std::vector<std::string>{"bob", "b"});
    const KnownSecrets inner({"bob:pw"});
    EXPECT_EQ(hidden(text), "PUT /v1/storage/alice/****@h/a.csv and **** again, not b");
    // The call goes on on another thread, holding its secrets there too.
    std::thread([call, &text] { EXPECT_EQ(hidden(text), "PUT /v1/storage/alice/****@h/a.csv and **** again, not b"); })
        .join();
  }
  EXPECT_EQ(hidden(text), text);
  EXPECT_FALSE(has_known_secrets());
}

// Thousands of calls in flight at once, started and ended in a seeded random
// order: each call's secrets are hidden, on this thread and on others, from
// its start to its end, and once none is in flight every text shows again.
TEST(SecretScrubber, ManyCallsInFlightEachHoldTheirSecretsForTheirWholeLifetime) {
  std::mt19937 random(4602);
  const std::size_t calls = 3000;
  const auto secret_of = [](std::size_t call) { return "Q" + std::to_string(1'000'000 + call) + "Z"; };
  const KnownSecrets setting({"setting-piece"});
  std::vector<std::unique_ptr<KnownSecrets>> known(calls);
  std::vector<std::size_t> live;  // the oracle: the calls in flight
  const auto check = [&](std::size_t call) {
    EXPECT_EQ(hidden("a " + secret_of(call) + " setting-piece b"), "a **** **** b") << call;
  };
  std::size_t started = 0;
  for (std::size_t step = 0; started < calls || !live.empty(); ++step) {
    if (started < calls && (live.empty() || random() % 5 < 3)) {
      known[started] = std::make_unique<KnownSecrets>(std::vector<std::string>{secret_of(started), "ab"});
      live.push_back(started++);
      check(live.back());
    } else {
      const std::size_t at = random() % live.size();
      known[live[at]].reset();
      live[at] = live.back();
      live.pop_back();
    }
    if (!live.empty()) check(live[random() % live.size()]);
    if (step % 700 == 0)
      std::thread([&] {
        for (const std::size_t call : live) check(call);
      }).join();
  }
  EXPECT_EQ(hidden("a " + secret_of(7) + " setting-piece b"), "a " + secret_of(7) + " **** b");
}

TEST(SecretScrubber, SettingsAreReplacedByTheirKindAndDropOutWhenEmptied) {
  set_setting_secrets("test-api", {"k-0123456789abcdefXYZ"});
  set_setting_secrets("test-db", {"SE1a"});
  EXPECT_EQ(hidden("key k-0123456789abcdefXYZ revoked; host admin:SE1a@127.0.0.1"),
            "key **** revoked; host admin:****@127.0.0.1");
  set_setting_secrets("test-api", {"k-other-key"});
  EXPECT_EQ(hidden("k-0123456789abcdefXYZ k-other-key SE1a"), "k-0123456789abcdefXYZ **** ****");
  set_setting_secrets("test-api", {});
  set_setting_secrets("test-db", {});
  EXPECT_FALSE(has_known_secrets());
}

TEST(SecretScrubber, EveryFormOfAKnownSecretIsHidden) {
  // Expected forms written out by hand, as Python and JSON writers spell them.
  const struct {
    const char* secret;
    std::vector<const char*> forms;
  } cases[] = {
      {"p\"w\\x/1", {"p\\\"w\\\\x/1", "p\\\"w\\\\x\\/1", "p%22w%5Cx%2F1", "p%22w%5cx%2f1", "p\"w\\\\x/1"}},
      {"caf\xc3\xa9 pin", {"caf\\u00e9 pin", "caf%C3%A9%20pin", "caf%C3%A9+pin", "caf\\xc3\\xa9 pin"}},
      {"it's\n\"x\"", {"it's\\n\\\"x\\\"", "it\\'s\\n\"x\"", "it%27s%0A%22x%22"}},
      {"\xf0\x9f\x94\x91key", {"\\ud83d\\udd11key", "%F0%9F%94%91key", "\\xf0\\x9f\\x94\\x91key"}},
      // Other writers: \u in upper-case hex and for ASCII too, JSON escaped
      // twice, percent in lower case with "+" for a blank, XML and HTML
      // entities, the repr of a str with U+00A0.
      {"caf\xc3\xa9 & \"co\"",
       {"caf\\u00E9 \\u0026 \\\"co\\\"", "\\u0063af\\u00e9\\u0020&\\u0020\\u0022co\\u0022",
        "caf\\\\u00e9 & \\\\\\\"co\\\\\\\"", "caf%c3%a9+%26+%22co%22", "caf&#233; &amp; &quot;co&quot;",
        "caf&#xE9; &#38; &#x22;co&#34;", "caf%C3%A9%20%26amp%3B%20%22co%22"}},
      {"no\xc2\xa0" "break", {"no\\xa0break", "no&#160;break", "no\\u00a0break"}},
  };
  for (const auto& c : cases) {
    const KnownSecrets known({c.secret});
    EXPECT_EQ(hidden(std::string("a ") + c.secret + " b"), "a **** b") << c.secret;
    for (const char* form : c.forms) EXPECT_EQ(hidden(std::string("a ") + form + " b"), "a **** b") << form;
  }
}

// Writers of the forms a peer may quote a secret in, written here apart
// from the door (which reads texts back): JSON (ASCII or not, \u in either
// case, every character escaped, "/" escaped), percent-encoding (either
// case, "+" for a blank), XML/HTML entities (named, decimal, hex), Python's
// repr of a str and of bytes.
namespace writers {

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? lead : lead & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

std::string utf8(char32_t cp) {
  std::string out;
  utf8_append(out, cp);
  return out;
}

std::string hex(unsigned value, int digits, bool upper) {
  std::string out = fmt::format("{:0{}x}", value, digits);
  if (upper)
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string json(std::string_view text, bool ascii, bool upper, bool every, bool slash) {
  std::string out;
  const auto unit = [&](char32_t u) { out += "\\u" + hex(u, 4, upper); };
  for (const char32_t cp : code_points(text)) {
    if (every) {
      if (cp >= 0x10000) {
        unit(0xD800 + ((cp - 0x10000) >> 10));
        unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        unit(cp);
      }
    } else if (cp == '"' || cp == '\\' || (cp == '/' && slash)) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp < 0x20 || (ascii && cp >= 0x80 && cp < 0x10000)) {
      unit(cp);
    } else if (ascii && cp >= 0x10000) {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += utf8(cp);
    }
  }
  return out;
}

std::string percent(std::string_view text, bool upper, bool plus) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 && c < 0x80) out += ch;
    else if (c == '-' || c == '.' || c == '_' || c == '~') out += ch;
    else if (c == ' ' && plus) out += '+';
    else out += "%" + hex(c, 2, upper);
  }
  return out;
}

// 0: the five named entities, 1: decimal for every non-alphanumeric
// character, 2: hex for the same.
std::string entities(std::string_view text, int style) {
  std::string out;
  for (const char32_t cp : code_points(text)) {
    const bool plain = cp < 0x80 && std::isalnum(static_cast<int>(cp)) != 0;
    if (style == 0) {
      switch (cp) {
        case '&': out += "&amp;"; continue;
        case '<': out += "&lt;"; continue;
        case '>': out += "&gt;"; continue;
        case '"': out += "&quot;"; continue;
        case '\'': out += "&apos;"; continue;
        default: out += utf8(cp); continue;
      }
    }
    if (plain) out += utf8(cp);
    else out += style == 1 ? fmt::format("&#{};", static_cast<unsigned>(cp)) : "&#x" + hex(cp, 1, true) + ";";
  }
  return out;
}

std::string repr(std::string_view text, bool bytes) {
  const bool single = text.find('\'') != std::string_view::npos;
  const bool escape_single = !single || text.find('"') != std::string_view::npos;
  std::string out;
  const auto x = [&](unsigned byte) { out += "\\x" + hex(byte, 2, false); };
  const auto plain = [&](char32_t cp) {
    if (cp == '\\') out += "\\\\";
    else if (cp == '\'' && escape_single) out += "\\'";
    else if (cp == '\n') out += "\\n";
    else if (cp == '\t') out += "\\t";
    else if (cp == '\r') out += "\\r";
    else if (cp < 0x20 || cp == 0x7F) x(cp);
    else return false;
    return true;
  };
  if (bytes) {
    for (const char c : text) {
      const auto b = static_cast<unsigned char>(c);
      if (!plain(b)) b >= 0x80 ? x(b) : void(out += c);
    }
    return out;
  }
  for (const char32_t cp : code_points(text)) {
    if (plain(cp)) continue;
    if ((cp >= 0x80 && cp <= 0xA0) || cp == 0xAD) x(cp);
    else out += utf8(cp);
  }
  return out;
}

}  // namespace writers

// Seeded: secrets of odd characters handed through a chain of one to three
// writers, quoted in running text; the door leaves neither the secret nor
// the form it was quoted in, and nothing else of the text goes.
TEST(SecretScrubber, EveryWritersFormOfAKnownSecretIsHiddenHoweverOftenEscaped) {
  std::mt19937 random(5703);
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  const std::vector<std::string> odd = {"A", "7", "q", " ", "\"", "\\", "'", "%", "&", "+", "/", "<", "=", "#",
                                        ";", "\n", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x94\x91", "\xc2\xa0"};
  const std::string context_letters = "abcdefghxyz .,:;()[]{}-_";
  const std::vector<std::function<std::string(std::string_view)>> chain_links = {
      [&](std::string_view t) { return writers::json(t, pick(2) == 0, pick(2) == 0, pick(4) == 0, pick(2) == 0); },
      [&](std::string_view t) { return writers::percent(t, pick(2) == 0, pick(2) == 0); },
      [&](std::string_view t) { return writers::entities(t, static_cast<int>(pick(3))); },
      [&](std::string_view t) { return writers::repr(t, pick(2) == 0); },
  };
  for (int round = 0; round < 2000; ++round) {
    std::string secret = "SQ" + std::to_string(100 + pick(900));
    for (std::size_t k = 2 + pick(7); k > 0; --k) secret += odd[pick(odd.size())];
    std::string form = secret;
    std::string chain;
    for (std::size_t k = 1 + pick(3); k > 0; --k) {
      const std::size_t link = pick(chain_links.size());
      form = chain_links[link](form);
      chain += std::to_string(link);
    }
    const auto context = [&] {
      std::string out;
      for (std::size_t k = pick(12); k > 0; --k) out += context_letters[pick(context_letters.size())];
      return out;
    };
    const std::string before = context();
    const std::string after = context();
    const KnownSecrets known({secret});
    const std::string shown = scrubbed(before + form + after);
    // A secret that ends in the start of an escape ("50%") may be read into
    // one with what follows it ("50%ef"), which then goes too.
    const std::string_view end = std::string_view(secret).substr(secret.size() > 10 ? secret.size() - 10 : 0);
    if (end.find_first_of("%\\&") == std::string_view::npos) {
      EXPECT_EQ(shown, before + "****" + after) << "chain " << chain << ": " << form;
    } else {
      const std::string kept = before + "****";
      ASSERT_TRUE(shown.starts_with(kept)) << "chain " << chain << ": " << form << " -> " << shown;
      const std::string rest = shown.substr(kept.size());
      EXPECT_TRUE(after.ends_with(rest) && rest.size() + 10 >= after.size())
          << "chain " << chain << ": " << form << " -> " << shown;
    }
  }
}

// A secret that ends in the start of an escape is matched without it only
// where an escape follows; a word that begins like it stays, and a secret
// that ends there too is still found.
TEST(SecretScrubber, ASecretEndingInAnEscapesStartHidesNoWordThatBeginsLikeIt) {
  const struct {
    std::vector<std::string> secrets;
    const char* text;
    const char* shown;
  } cases[] = {
      {{"pass%"}, "password reset; pass%20word", "password reset; ****word"},
      {{"pass%"}, "\"pass%41\" and pass-word", "\"****\" and pass-word"},
      {{"zzabc%", "zabc"}, "xzzabcd", "xz****d"},
      {{"50%&"}, "rate 50%&amp; more, 50&#37;&amp;x", "rate **** more, ****x"},
  };
  for (const auto& c : cases) {
    const KnownSecrets known(c.secrets);
    EXPECT_EQ(scrubbed(c.text), c.shown) << c.text;
  }
}

TEST(SecretScrubber, ShortPiecesAreNotTakenAndTextsWithoutSecretsStayAsTheyAre) {
  const KnownSecrets known({"ab", "", "x"});
  EXPECT_FALSE(has_known_secrets());
  EXPECT_EQ(hidden("ab x about"), "ab x about");
}

// Seeded random texts against a naive oracle: no secret survives in any
// text, and every byte that is no part of a secret stays.
TEST(SecretScrubber, RandomSecretsInRandomTextsNeverSurvive) {
  std::mt19937 random(46);
  const std::string alphabet = "abcAB01 %/\\\"'-_.:@";
  const auto text_of = [&](std::size_t max) {
    std::string out(std::uniform_int_distribution<std::size_t>(0, max)(random), ' ');
    for (char& c : out) c = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random)];
    return out;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> secrets;
    for (int k = std::uniform_int_distribution<int>(1, 4)(random); k > 0; --k) {
      std::string secret = text_of(12);
      while (secret.size() < kMinKnownSecret) secret += 'z';
      secrets.push_back(secret);
    }
    const KnownSecrets known(secrets);
    std::string text;
    for (int k = std::uniform_int_distribution<int>(0, 6)(random); k > 0; --k) {
      text += text_of(10);
      text += secrets[std::uniform_int_distribution<std::size_t>(0, secrets.size() - 1)(random)];
    }
    text += text_of(10);
    const std::string shown = hidden(text);
    for (const auto& secret : secrets) EXPECT_EQ(shown.find(secret), std::string::npos) << text << " -> " << shown;
    // Nothing else goes: without the stars, the shown text is what is left
    // of the original once the secrets' bytes are taken out.
    std::vector<bool> secret_byte(text.size(), false);
    for (const auto& secret : secrets)
      for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 1))
        for (std::size_t i = at; i < at + secret.size(); ++i) secret_byte[i] = true;
    std::string kept;
    for (std::size_t i = 0; i < text.size(); ++i)
      if (!secret_byte[i]) kept += text[i];
    std::string unstarred;
    for (std::size_t at = 0;;) {
      const auto star = shown.find("****", at);
      unstarred += shown.substr(at, star == std::string::npos ? std::string::npos : star - at);
      if (star == std::string::npos) break;
      at = star + 4;
    }
    // An escaped form of a secret may stand in the text by chance too.
    EXPECT_LE(unstarred.size(), kept.size()) << text;
    // Without escapes in the text, only the raw secrets can stand in it.
    if (text.find_first_of("%\\") == std::string::npos) {
      EXPECT_EQ(unstarred, kept) << text << " -> " << shown;
    }
  }
}

TEST(SecretScrubber, TheEchoOfARequestIsCutFromItsReply) {
  const std::string body = R"({"doc":"Patient SS1-ssn-123-45-6789 login pass:SS1pw","q":"a\"b\\c d\u00e9"})";
  const std::string_view request[] = {"http://127.0.0.1:1/v1/storage/x", "Bearer k-0123456789abcdefXYZ", body};
  const struct {
    std::string reply;
    std::string shown;
  } cases[] = {
      {"could not store object: Patient SS1-ssn-123-45-6789 login pass:SS1pw", "could not store object: ****"},
      {"key k-0123456789abcdefXYZ revoked", "key Bearer ****revoked"},
      {R"({"error":"rejected","request":"{\"doc\":\"Patient SS1-ssn-123-45-6789\"}"})", R"({"error":"rejected","request":"****"})"},
      {"short ok", "short ok"},
      {"nothing of the request here at all", "nothing of the request here at all"},
  };
  for (const auto& c : cases) {
    const std::string shown = without_echo(c.reply, request);
    EXPECT_EQ(shown.find("SS1-ssn"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("0123456789"), std::string::npos) << shown;
    if (c.reply.starts_with("short") || c.reply.starts_with("nothing")) {
      EXPECT_EQ(shown, c.shown);
    }
  }
  // A value with a quote, a backslash and a non-ASCII letter, quoted back
  // through another JSON writer's escapes.
  const std::string echoed = without_echo(R"({"request":"a\"b\\\\c d\u00e9 and more"})", request);
  EXPECT_EQ(echoed.find("d\\u00e9"), std::string::npos) << echoed;
}

// Seeded random: whatever pieces of the request a reply quotes, no run of 8
// bytes of the request is left in it (naive search as the oracle).
TEST(SecretScrubber, NoRunOfTheRequestSurvivesInARandomReply) {
  std::mt19937 random(4646);
  const std::string alphabet = "abcdefgh0123 :{}\"";
  const auto text_of = [&](std::size_t length) {
    std::string out(length, ' ');
    for (char& c : out) c = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random)];
    return out;
  };
  for (int round = 0; round < 300; ++round) {
    const std::string body = text_of(std::uniform_int_distribution<std::size_t>(0, 80)(random));
    const std::string url = "http://h/" + text_of(6);
    const std::string_view request[] = {url, body};
    std::string reply;
    for (int k = std::uniform_int_distribution<int>(0, 4)(random); k > 0; --k) {
      reply += text_of(std::uniform_int_distribution<std::size_t>(0, 10)(random));
      if (!body.empty()) {
        const std::size_t from = std::uniform_int_distribution<std::size_t>(0, body.size() - 1)(random);
        reply += body.substr(from, std::uniform_int_distribution<std::size_t>(0, 30)(random));
      }
    }
    const std::string shown = without_echo(reply, request);
    for (std::size_t at = 0;;) {
      const auto star = shown.find("****", at);
      const std::string piece = shown.substr(at, star == std::string::npos ? std::string::npos : star - at);
      for (std::size_t i = 0; i + 8 <= piece.size(); ++i) {
        const std::string run = piece.substr(i, 8);
        EXPECT_EQ(body.find(run), std::string::npos) << reply << " -> " << shown;
        EXPECT_EQ(url.find(run), std::string::npos) << reply << " -> " << shown;
      }
      if (star == std::string::npos) break;
      at = star + 4;
    }
  }
}

TEST(SecretScrubber, TheSecretPiecesOfSettingsAreTheirCredentialsOnly) {
  using Pieces = std::vector<std::string>;
  const struct {
    const char* name;
    const char* value;
    Pieces pieces;
  } cases[] = {
      {"VYR_POSTGRES_HOST", "admin:SE1a@127.0.0.1", {"SE1a", "admin:SE1a"}},
      {"COORDINATOR_OPENSEARCH_ENDPOINT", "admin:SH1a@opensearch.internal:9200", {"SH1a", "admin:SH1a"}},
      {"GRAPH_ANALYZER_NEO4J_URI", "neo4j://neo4j:SH1d@graph.internal:7687", {"SH1d", "neo4j:SH1d"}},
      {"TAZEL_API_STORAGE_ENDPOINT", "/v1/storage?sig=SH1c", {"SH1c"}},
      {"METADATA_ENRICHMENT_API_ENDPOINT", "enrich.example/v1?api_key=SH1b", {"SH1b"}},
      {"VYR_CONFIG_FILE", "/etc/app/deploy.json?X-Amz-Signature=SD8a", {"SD8a"}},
      {"dsn", "host=h user=u password=SD10b dbname=x", {"SD10b"}},
      {"dsn", "host=h password='S D10c' dbname=x", {"S D10c"}},
      // As libpq reads a DSN: escapes in and out of quotes, blanks around
      // "=", a URI's percent-encoded user information (as written and as
      // read); a bare user name is none.
      {"dsn", "host=h password='se\\'Tail x' dbname=x", {"se'Tail x", "se\\'Tail x"}},
      {"dsn", "host=h password=se\\ Tail dbname=x", {"se Tail", "se\\ Tail"}},
      {"dsn", "host=h password = Tail dbname=x", {"Tail"}},
      {"VYR_POSTGRES_HOST", "host=db.internal user=bob password='pw x'", {"pw x"}},
      {"dsn", "postgresql://al%40ice:p%40ss@h/db", {"al%40ice:p%40ss", "al@ice:p@ss", "p%40ss", "p@ss"}},
      {"VYR_API_KEY", "k-0123456789", {"k-0123456789"}},
      {"client_secret", "plain", {"plain"}},
      // A keyword DSN is read by its grammar, never as user information
      // cut at its last "@".
      {"VYR_POSTGRES_HOST", "host=db.internal password=Lf4@Tq8 dbname=obo", {"Lf4@Tq8"}},
      {"VYR_POSTGRES_DATABASE", "dbname=obo password='Db p@w'", {"Db p@w"}},
      // Names that hold a credential word, but name none.
      {"token_type", "bearer", {}},
      {"keyboard_layout", "dvorak", {}},
      {"api_key_header", "X-Api-Key", {}},
      {"secret_rotation", "weekly", {}},
      {"VYR_TAZEL_HOST", "http://127.0.0.1:8080", {}},
      {"owner", "ops@corp.example", {}},
  };
  for (const auto& c : cases) {
    Pieces pieces = setting_secrets(c.name, c.value);
    std::erase_if(pieces, [](const std::string& p) { return p.size() < kMinKnownSecret; });
    std::sort(pieces.begin(), pieces.end());
    EXPECT_EQ(pieces, c.pieces) << c.name << "=" << c.value;
  }
}

TEST(SecretScrubber, CredentialKeywordsAreMaskedInEveryText) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"dsn: host=h user=u password=SD10b dbname=x", "dsn: host=h user=u password=**** dbname=x"},
      {R"({"dsn": "host=h password='a b' port=5"})", R"({"dsn": "host=h password='****' port=5"})"},
      {"form password=pw1&client_secret=cs2&x=1", "form password=****&client_secret=****&x=1"},
      {"count=3 name=alice", "count=3 name=alice"},
      // libpq's escapes and blanks, a settings file, a quote never closed.
      {"password='se\\'Tail x' dbname=x", "password='****' dbname=x"},
      {"password=se\\ Tail dbname=x", "password=**** dbname=x"},
      {"password = Tail dbname=x", "password = **** dbname=x"},
      {"[db]\npassword = \"hunt\\\"er\"\nport=5", "[db]\npassword = \"****\"\nport=5"},
      {"password='cut off\nnext", "password='****\nnext"},
      // Names read as words: a credential word inside one, or followed by
      // another, names none.
      {"monkey=banana tokens=12 password_min_length=8", "monkey=banana tokens=12 password_min_length=8"},
      {"token_type=bearer&expires_in=3600&access_token=AT1", "token_type=bearer&expires_in=3600&access_token=****"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    mask_credential_keywords(text);
    EXPECT_EQ(text, c.shown) << c.text;
  }
}

TEST(SecretScrubber, ASecretSpelledWithHtmlsNamedEntitiesIsHidden) {
  const KnownSecrets known({"Ke!#$@\u00e9-9Q7", "\u2242\u0338x-7Qz"});
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"key Ke&excl;&num;&dollar;&commat;&eacute;-9Q7 refused", "key **** refused"},
      // A capital is another character: no secret.
      {"key Ke&excl;&num;&dollar;&commat;&Eacute;-9Q7 refused", "key Ke&excl;&num;&dollar;&commat;&Eacute;-9Q7 refused"},
      // Escaped once more, and an entity that stands for two characters.
      {"key Ke&amp;excl;&amp;num;$&amp;commat;&amp;eacute;-9Q7.", "key ****."},
      {"&NotEqualTilde;x-7Qz", "****"},
      // What reads as no entity stays as it is.
      {"a&b=1;c &nosuchname; &excl", "a&b=1;c &nosuchname; &excl"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrubbed(c.text), c.shown) << c.text;
}

TEST(SecretScrubber, AKeywordDsnIsShownAndKnownByItsGrammar) {
  const struct {
    const char* given;
    const char* shown;
  } hosts[] = {
      {"host=db password=Lf4@Tq8 dbname=x", "host=db password=**** dbname=x"},
      {"host=db password='a b@c' port=5", "host=db password='****' port=5"},
      {"host = db sslpassword=s\\ p@x", "host = db sslpassword=****"},
      // Not libpq's keywords, or no DSN at all: a host as before.
      {"admin:pw@db.internal", "****@db.internal"},
      {"h.example/v1?x=1", "h.example/v1?x=****"},
  };
  for (const auto& c : hosts) EXPECT_EQ(mask_host_secrets(c.given), c.shown) << c.given;
  // What libpq refuses is no DSN: an open quote, an unknown keyword.
  EXPECT_FALSE(read_keyword_dsn("host=db password='open"));
  EXPECT_FALSE(read_keyword_dsn("host=db colour=blue"));
  using Pieces = std::vector<std::string>;
  const auto sorted = [](Pieces pieces) {
    std::sort(pieces.begin(), pieces.end());
    return pieces;
  };
  EXPECT_EQ(sorted(dsn_secrets("dbname=obo password='it\\'s x' user=bob")), (Pieces{"it's x", "it\\'s x"}));
  EXPECT_EQ(sorted(dsn_secrets("postgresql://bob:p%40w@h/db")), (Pieces{"bob:p%40w", "p%40w"}));
  EXPECT_EQ(dsn_secrets("obo_db"), Pieces{});
  EXPECT_EQ(dsn_secrets("user=bob"), Pieces{});
  // The host's user information: the user apart too, as a peer may quote it.
  EXPECT_EQ(sorted(host_secrets("Ad7:Pw9@h.example")), (Pieces{"Ad7", "Ad7:Pw9", "Pw9"}));
  EXPECT_EQ(sorted(host_secrets("Us8@h.example")), (Pieces{"Us8"}));
}

TEST(SecretScrubber, EveryLogRecordLeavesByTheDoor) {
  auto& sink = log::capture();
  {
    const KnownSecrets known({"SE1a-pw"});
    std::thread([] { DLOG_ERROR("dodidod::test", "could not translate host name \"admin:SE1a-pw@127.0.0.1\""); })
        .join();
    log::emit_after([] { DLOG_WARN("dodidod::test", "kept 'SE1a-pw' and http://u:p@h"); });
  }
  EXPECT_EQ(sink.messages("dodidod::test"),
            (std::vector<std::string>{"could not translate host name \"admin:****@127.0.0.1\"",
                                      "kept '****' and http://****@h"}));
}

// A record of the format string alone is read again only once the set of
// known secrets changed; a format string made at run time is read each time.
TEST(SecretScrubber, AFormatStringAloneIsReadAgainWhenTheSetChanges) {
  auto& sink = log::capture();
  const auto log_both = [](const std::string& made) {
    DLOG_WARN("dodidod::test-constant", "the literal SE2b-pw");
    DLOG_WARN("dodidod::test-constant", fmt::runtime(made));
  };
  log_both("made SE2a-pw");
  {
    const KnownSecrets known({"SE2a-pw"});
    log_both("made SE2a-pw");
    const KnownSecrets literal({"SE2b-pw"});
    log_both("made SE2a-pw");
  }
  log_both("made SE2a-pw");
  EXPECT_EQ(sink.messages("dodidod::test-constant"),
            (std::vector<std::string>{"the literal SE2b-pw", "made SE2a-pw", "the literal SE2b-pw", "made ****",
                                      "the literal ****", "made ****", "the literal SE2b-pw", "made SE2a-pw"}));
}

// The door passes a text untouched only when neither step would change it:
// seeded texts of every length up to a few blocks, secrets at their very
// start and end, with few and with many secrets (many sharing their first
// bytes), against the two steps run one after the other, and no secret
// (naive search) survives.
TEST(SecretScrubber, TheDoorIsTheTwoStepsOnTextsOfEveryLength) {
  std::mt19937 random(4610);
  const std::string alphabet = "abcxyzAB01 %/:\\\"'-_.@";
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  const auto text_of = [&](std::size_t size) {
    std::string out(size, ' ');
    for (char& c : out) c = alphabet[pick(alphabet.size())];
    return out;
  };
  for (int round = 0; round < 60; ++round) {
    // 1 to 3 secrets, or up to 24 of which many share a first byte or two.
    std::vector<std::string> secrets;
    const std::size_t count = round % 3 != 2 ? 9 + pick(16) : 1 + pick(3);
    for (std::size_t k = 0; k < count; ++k) {
      secrets.push_back(round % 3 == 1 ? std::string("Q7") + text_of(1 + pick(8)) : text_of(3 + pick(10)));
    }
    // All as one call's, or each as a call of its own (a matcher each).
    std::vector<std::unique_ptr<KnownSecrets>> known;
    if (round % 2 == 0) {
      known.push_back(std::make_unique<KnownSecrets>(secrets));
    } else {
      for (const auto& s : secrets) known.push_back(std::make_unique<KnownSecrets>(std::vector<std::string>{s}));
    }
    for (std::size_t size = 0; size <= 80; ++size) {
      std::string text = text_of(size);
      const std::string& secret = secrets[pick(secrets.size())];
      if (secret.size() <= size && pick(3) != 0) {
        const std::size_t at = pick(4) == 0 ? size - secret.size() : pick(size - secret.size() + 1);
        text.replace(at, secret.size(), secret);
      }
      // Mostly texts the door leaves alone, as most records are.
      if (pick(2) == 0) std::erase_if(text, [](char c) { return c == '%' || c == ':'; });
      std::string stepwise = text;
      hide_known_secrets(stepwise);
      mask_url_secrets_in_place(stepwise);
      EXPECT_EQ(scrubbed(text), stepwise) << text;
      const std::string shown = scrubbed(text);
      for (const auto& s : secrets) EXPECT_EQ(shown.find(s), std::string::npos) << text << " -> " << shown;
    }
  }
}

}  // namespace
}  // namespace dodidod::base_utils
