#pragma once
// A PostgreSQL connection string in libpq's keyword form ("host=db
// password='p w' dbname=obo"), read by libpq's grammar: blanks around "=",
// a value in single quotes with backslash escapes, or up to a blank with a
// backslash escaping any byte. Its values may hold "@", ":" or "/" that
// mean nothing there, so it is never read as a URL.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dodidod::base_utils {

struct DsnItem {
  std::string_view keyword;
  std::size_t begin = 0;  // the value's bytes as written, quotes left out
  std::size_t end = 0;
  std::string value;  // as libpq reads it
};

// The text's items, or nothing when it is no keyword connection string
// (libpq refuses it: a word without "=", an unknown keyword, an open quote).
std::optional<std::vector<DsnItem>> read_keyword_dsn(std::string_view text);

// The text with the values of its credential keywords ("password",
// "sslpassword") written as "****", or nothing when it is no keyword
// connection string.
std::optional<std::string> mask_keyword_dsn(std::string_view text);

// The secrets a connection string holds, read by its grammar: the values of
// its credential keywords, as written and as read, or a URI's user
// information ("postgresql://user:pw@h/db": "user:pw", "pw"). A bare user
// name is none.
std::vector<std::string> dsn_secrets(std::string_view text);

}  // namespace dodidod::base_utils
