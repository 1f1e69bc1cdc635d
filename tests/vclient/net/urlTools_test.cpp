/*
 * Checks four text helpers on literal input: masking of credential values, form encoding,
 * resolution of references against a base URL, and matching of HTTP status lines. No server takes
 * part. The results are compared whole, so one changed byte fails a test, and SCOPED_TRACE names
 * the table row that failed while the loop goes on.
 */
#include "vclient/net/urlTools.hpp"

#include <gtest/gtest.h>

#include "vclient/net/vResponse.hpp"

namespace vclient::net {
namespace {

TEST(MaskSecrets, CredentialValuesAreReplaced) {
  struct Row {
    const char* name;
    const char* text;
    const char* masked;
  };
  // The last two rows guard against matching part of a name: notvkey, vkeys and x-vserver-key
  // contain a credential name, yet their values must stay.
  const Row rows[] = {
      {"ClientKeyLine", "vserver-vkey:abc123", "vserver-vkey:********"},
      {"AccountKeyLineWithBlank", "vserver-key: s3cret", "vserver-key: ********"},
      {"UpperCaseName", "VSERVER-VKEY:abc", "VSERVER-VKEY:********"},
      {"InAList", "['vserver-vkey:abc', 'vserver-uid:7']", "['vserver-vkey:********', 'vserver-uid:7']"},
      {"QueryField", "https://h:4443/dbm?vkey=abc&uid=7", "https://h:4443/dbm?vkey=********&uid=7"},
      {"QueryFieldLast", "/dbm-part?uid=7&vkey=abc", "/dbm-part?uid=7&vkey=********"},
      {"OtherFieldsUntouched", "/x?notvkey=abc&vkeys=1", "/x?notvkey=abc&vkeys=1"},
      {"OtherHeaderUntouched", "x-vserver-key:abc", "x-vserver-key:abc"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(mask_secrets(row.text), row.masked);
  }
}

TEST(FormEncode, KeepsSafeBytesAndEscapesTheRest) {
  // The tilde becomes %7E although RFC 3986 leaves it unreserved, a blank becomes a plus, and a
  // boolean is written as True.
  EXPECT_EQ(form_encode(Value{{"a b", "x_y.z-~"}, {"n", 12}, {"f", 1.5}, {"t", true}, {"u", "é/"}}),
            "a+b=x_y.z-%7E&n=12&f=1.5&t=True&u=%C3%A9%2F");
  EXPECT_EQ(form_encode(Value()), "");
}

TEST(ResolveUrl, RelativeReferencesFollowRfc3986) {
  const std::string base = "https://h:4443/a/b?q=1";
  EXPECT_EQ(resolve_url(base, "/next"), "https://h:4443/next");
  EXPECT_EQ(resolve_url(base, "c"), "https://h:4443/a/c");
  EXPECT_EQ(resolve_url(base, "../d?x=2"), "https://h:4443/d?x=2");
  EXPECT_EQ(resolve_url(base, "https://other/z"), "https://other/z");
}

TEST(StatusLine, MatchesLikeTheStatusPattern) {
  struct Row {
    const char* line;
    std::optional<StatusEntry> entry;
  };
  // The pattern need not start the line, so xHTTP/1.0 gives HTTP/1.0. A blank must follow the
  // three digits: with it the message may be empty, without it nothing matches.
  const Row rows[] = {
      {"HTTP/1.1 200 OK", StatusEntry{"HTTP/1.1", "200", "OK"}},
      {"HTTP/1.1 404 Not Found ", StatusEntry{"HTTP/1.1", "404", "Not Found "}},
      {"HTTP/1.1 200 ", StatusEntry{"HTTP/1.1", "200", ""}},
      {"HTTP/2 201  Created", StatusEntry{"HTTP/2", "201", "Created"}},
      {"xHTTP/1.0 302 Found", StatusEntry{"HTTP/1.0", "302", "Found"}},
      {"HTTP/1.1 200", std::nullopt},
      {"HTTP/1.1 20 OK", std::nullopt},
      {"HTTPS 200 OK", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(match_status_line(row.line), row.entry);
  }
}

}  // namespace
}  // namespace vclient::net
