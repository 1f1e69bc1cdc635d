/*
 * Exercises VResponse, for the most part without a network: make_response hands it raw header
 * text, a body and a reader function that supplies the libcurl information items. Headers are
 * parsed when headers() or history() is read, not at construction, so several tests call headers()
 * before they look at headers_history(). The parsed blocks keep order and duplicates, while the
 * case-insensitive map holds one value per name, taken from the final answer. The last tests
 * repeat the checks on real transfers from the local server of NetTest.
 */
#include "vclient/net/vResponse.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "testsupport/logCapture.hpp"
#include "vclient/error.hpp"
#include "vclient/net/netFixture.hpp"

namespace vclient::testing {
namespace {

// Doubles as the base for relative Location values and as the single history entry of an answer
// that has no Location.
constexpr const char* kUrl = "https://127.0.0.1:4443/first";

// A response built without a transfer: the snapshot gives `url` and `status`.
VResponse make_response(const std::string& raw_headers, const std::string& body = "", long status = 200) {
  // Both status keys give the same number, and the remaining items answer 0 instead of throwing,
  // so none of them is logged as refused.
  const auto reader = [status](const CurlInfoEntry& e) -> Value {
    const std::string key = e.key;
    if (key == "EFFECTIVE_URL") return kUrl;
    if (key == "HTTP_CODE" || key == "RESPONSE_CODE") return status;
    return 0;
  };
  return VResponse("/first", reader, body, raw_headers);
}

// Each line gets its CR LF, the last one too, so an empty string in the list becomes the blank
// line that closes a header block.
std::string crlf(std::initializer_list<const char*> lines) {
  std::string out;
  for (const char* l : lines) out += std::string(l) + "\r\n";
  return out;
}

using Pairs = std::vector<HeaderPair>;

// ---- CaseInsensitiveDict ----------------------------------------------------------------

TEST(CaseInsensitiveDict, AnyLetterCaseReachesTheSameEntry) {
  CaseInsensitiveDict d(Pairs{{"Content-Type", "application/json"}});
  for (const char* key : {"Content-Type", "content-type", "CONTENT-TYPE"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(d.at(key), "application/json");
    EXPECT_TRUE(d.contains(key));
    EXPECT_TRUE(d.has_key(key));
  }
  d.set("CONTENT-type", "text/plain");
  EXPECT_EQ(d.size(), 1u);
  EXPECT_EQ(d.at("content-type"), "text/plain");
  // Iteration shows the lower-cased key, while iteritems() keeps the spelling stored first:
  // setting CONTENT-type replaced the value but left Content-Type as the name.
  EXPECT_EQ(d.begin()->first, "content-type");
  EXPECT_EQ(d.iteritems(), (Pairs{{"Content-Type", "text/plain"}}));
}

TEST(CaseInsensitiveDict, MissingKeyRaisesKeyErrorNamingTheLowerCasedKey) {
  CaseInsensitiveDict d;
  try {
    (void)d.at("X-Missing");
    FAIL();
  } catch (const KeyError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("'x-missing'"));
  }
  EXPECT_THROW(d.erase("X-Missing"), KeyError);
  d.set("A", "1");
  d.erase("a");
  EXPECT_TRUE(d.empty());
}

TEST(CaseInsensitiveDict, LastOfRepeatedKeysWins) {
  CaseInsensitiveDict d(Pairs{{"X-Tag", "a"}, {"X-Tag", "b"}, {"x-tag", "c"}});
  EXPECT_EQ(d.size(), 1u);
  EXPECT_EQ(d.at("X-TAG"), "c");
}

// ---- header parsing: the worked examples ---------------------------------------------------

TEST(HeaderParsing, InterimAnswerGivesTwoBlocks) {
  auto r = make_response(crlf({"HTTP/1.1 100 Continue", "", "HTTP/1.1 200 OK", "Content-Type: application/json",
                               "Content-Length: 2", ""}));
  EXPECT_EQ(r.headers().at("content-type"), "application/json");
  EXPECT_EQ(r.headers().at("content-length"), "2");
  // The interim block is kept with its status and no pairs, while the map above was filled from
  // the second block.
  EXPECT_EQ(r.headers_history(),
            (std::vector<ParsedHeaderBlock>{
                {StatusEntry{"HTTP/1.1", "100", "Continue"}, {}},
                {StatusEntry{"HTTP/1.1", "200", "OK"}, Pairs{{"Content-Type", "application/json"}, {"Content-Length", "2"}}}}));
  EXPECT_EQ(r.history(), std::vector<std::string>{kUrl});
}

TEST(HeaderParsing, RelativeLocationIsResolvedAndTheFinalAnswerAloneFillsTheMap) {
  auto r = make_response(crlf({"HTTP/1.1 302 Found", "Location: /next", "Content-Length: 0", "", "HTTP/1.1 200 OK",
                               "Content-Type: application/json", ""}));
  // The resolved address replaces /next in the history and in the stored pair alike. The
  // Content-Length of the 302 does not reach the map, which leaves one entry there.
  EXPECT_EQ(r.history(), std::vector<std::string>{"https://127.0.0.1:4443/next"});
  EXPECT_EQ(r.headers_history().at(0).pairs.at(0), (HeaderPair{"Location", "https://127.0.0.1:4443/next"}));
  EXPECT_EQ(r.headers().size(), 1u);
  EXPECT_TRUE(r.headers().contains("content-type"));
}

TEST(HeaderParsing, TwoRedirectsGiveTwoHistoryEntriesInOrder) {
  auto r = make_response(crlf({"HTTP/1.1 301 Moved Permanently", "Location: /a", "", "HTTP/1.1 302 Found",
                               "Location: https://other:1/b", "", "HTTP/1.1 200 OK", "X: 1", ""}));
  EXPECT_EQ(r.history(), (std::vector<std::string>{"https://127.0.0.1:4443/a", "https://other:1/b"}));
}

TEST(HeaderParsing, LineRulesForValues) {
  struct Row {
    const char* name;
    const char* line;
    HeaderPair pair;
  };
  // The name ends at the first colon, so 10:00:00 survives whole. Quotes go only as a pair: an
  // opening quote without its partner stays, but a value that is one single quote counts as both
  // ends and becomes empty.
  const Row rows[] = {
      {"ColonInValue", "X-Time: 10:00:00", {"X-Time", "10:00:00"}},
      {"QuotedValue", "ETag: \"abc\"", {"ETag", "abc"}},
      {"OpeningQuoteOnly", "ETag: \"abc", {"ETag", "\"abc"}},
      {"LoneQuote", "X-Q: \"", {"X-Q", ""}},
      {"BlanksTrimmed", "  X-Pad  :   v  ", {"X-Pad", "v"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = make_response(crlf({"HTTP/1.1 200 OK", row.line, ""}));
    EXPECT_EQ(r.headers().begin()->second, row.pair.second);
    EXPECT_EQ(r.headers_history().at(0).pairs, Pairs{row.pair});
  }
}

TEST(HeaderParsing, RepeatedNameKeepsTheLastInTheMapAndBothInTheBlock) {
  auto r = make_response(crlf({"HTTP/1.1 200 OK", "X-Tag: a", "X-Tag: b", ""}));
  EXPECT_EQ(r.headers().at("x-tag"), "b");
  EXPECT_EQ(r.headers_history().at(0).pairs, (Pairs{{"X-Tag", "a"}, {"X-Tag", "b"}}));
}

TEST(HeaderParsing, OnlyCapitalLocationEntersTheHistory) {
  // The history looks for the exact spelling Location, although the map finds the lower-case line
  // under any spelling. The status plays no part: the 201 below enters the history as a redirect
  // would.
  auto lower = make_response(crlf({"HTTP/1.1 200 OK", "location: /next", "Content-Location: /c", ""}));
  EXPECT_EQ(lower.history(), std::vector<std::string>{kUrl});
  EXPECT_EQ(lower.headers().at("location"), "/next");
  auto created = make_response(crlf({"HTTP/1.1 201 Created", "Location: /item/7", ""}), "", 201);
  EXPECT_EQ(created.history(), std::vector<std::string>{"https://127.0.0.1:4443/item/7"});
}

TEST(HeaderParsing, StatusLineWithoutMessageWarnsAndHasNoStatusEntry) {
  LogCapture log;
  auto r = make_response(crlf({"HTTP/1.1 200", "X: 1", ""}));
  EXPECT_EQ(r.headers().at("x"), "1");
  // Without a blank after 200 the line does not match the status pattern. The block is kept with
  // an unset status, its headers are still read, and one warning is logged.
  EXPECT_FALSE(r.headers_history().at(0).status);
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].name, "vclient.connectionManager.vResponse");
  EXPECT_EQ(log.records()[0].levelname, "WARNING");
}

TEST(HeaderParsing, MessageKeepsTrailingBlanks) {
  auto r = make_response("HTTP/1.1 200 OK  \r\nX: 1\r\n\r\n");
  // Nothing has been read yet, so there are no blocks; the call to headers() below creates them.
  EXPECT_EQ(r.headers_history().size(), 0u);
  (void)r.headers();
  EXPECT_EQ(r.headers_history().at(0).status->message, "OK  ");
}

TEST(HeaderParsing, HttpLineAmongHeadersStartsABlock) {
  // A line that begins with HTTP opens a new block even when it is a header, so HTTPish: x starts
  // the second one and takes B: 2 with it.
  const auto blocks = VResponse::split_headers_blocks(crlf({"HTTP/1.1 200 OK", "A: 1", "HTTPish: x", "B: 2", ""}));
  EXPECT_EQ(blocks, (std::vector<std::vector<std::string>>{{"HTTP/1.1 200 OK", "A: 1"}, {"HTTPish: x", "B: 2"}}));
  EXPECT_TRUE(VResponse::split_headers_blocks("").empty());
}

TEST(HeaderParsing, EmptyFinalMapIsParsedAgainAtEveryRead) {
  // The final answer has no headers, and an empty map counts as not yet parsed. Two reads
  // therefore add two blocks each, which makes 4, and the Location value is appended twice. That
  // history() then gives 2 and not 3 shows that it did not parse once more.
  auto r = make_response(crlf({"HTTP/1.1 302 Found", "Location: /n", "", "HTTP/1.1 200 OK", ""}));
  EXPECT_TRUE(r.headers().empty());
  EXPECT_TRUE(r.headers().empty());
  EXPECT_EQ(r.headers_history().size(), 4u);
  EXPECT_EQ(r.history().size(), 2u);  // the Location value appended at each parse
}

TEST(HeaderParsing, MalformedTextsFailTheRead) {
  // A failed parse is not remembered as a result: the second read throws again instead of giving
  // an empty map. The other two texts fail because there is no block at all, and because a header
  // stands before the first status line.
  auto no_colon = make_response(crlf({"HTTP/1.1 200 OK", "garbage", ""}));
  EXPECT_THROW((void)no_colon.headers(), ValueError);
  EXPECT_THROW((void)no_colon.headers(), ValueError);
  auto empty = make_response("");
  EXPECT_THROW((void)empty.headers(), ValueError);
  auto no_status = make_response(crlf({"X: 1", "HTTP/1.1 200 OK", ""}));
  EXPECT_THROW((void)no_status.history(), ValueError);
}

// ---- the response views ---------------------------------------------------------------------

TEST(ResponseViews, StatusBodyAndJson) {
  auto ok = make_response(crlf({"HTTP/1.1 200 OK", ""}), R"({"a": [1, 2]})");
  EXPECT_TRUE(ok.is_ok());
  EXPECT_EQ(ok.json()["a"][1], 2);
  EXPECT_EQ(ok.to_string(), "<VResponse: 200 >");
  // Success means 200 exactly, so a 201 is not ok and callers that expect it must compare
  // status_code().
  auto created = make_response("", "", 201);
  EXPECT_FALSE(created.is_ok());
  // json() gives null both for a body that cannot be parsed and for the literal null, so a caller
  // cannot tell them apart. content() still returns the bytes as they came, even when they are not
  // valid UTF-8.
  for (const char* body : {"", "not json", "null", "\xff\xfe"}) {
    SCOPED_TRACE(body);
    auto r = make_response("", body);
    EXPECT_EQ(r.content(), body);
    EXPECT_TRUE(r.json().is_null());
  }
}

TEST(ResponseViews, NumbersBeyondTheDoubleRangeReadAsInfinities) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* name;
    const char* body;
    Value expected;
  };
  // A double ends near 1.8e308, so -2.5e308 already becomes minus infinity. Quoted text must stay
  // text: the row with the escaped quote would go wrong if the scan took \" for the end of the
  // string and changed the 1e400 inside it.
  const Row rows[] = {
      {"Positive", "1e400", inf},
      {"Negative", "-1e400", -inf},
      {"InAList", "[1, 1E+999, -2.5e308, 3]", Value::array({1, inf, -inf, 3})},
      {"InAMap", R"({"a": 1e400, "b": "1e400", "c": [-1e400], "d": 7})",
       Value{{"a", inf}, {"b", "1e400"}, {"c", Value::array({-inf})}, {"d", 7}}},
      {"AfterEscapedQuote", R"(["x\"1e400", 1e400])", Value::array({"x\"1e400", inf})},
      {"LargestDoubleStaysFinite", "1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = make_response("", row.body);
    EXPECT_EQ(r.json(), row.expected);
  }
  auto broken = make_response("", "[1e400, nonsense]");
  EXPECT_TRUE(broken.json().is_null());  // still not JSON
}

TEST(ResponseViews, RefusedInformationItemIsLeftOutWithOneWarning) {
  LogCapture log;
  // An Error from the reader costs just the item it was raised for. PRIMARY_IP is missing from the
  // snapshot, hence the size one below the map, and the status is still there.
  const auto reader = [](const CurlInfoEntry& e) -> Value {
    if (std::string(e.key) == "PRIMARY_IP") throw Error("unknown info item");
    if (std::string(e.key) == "HTTP_CODE") return 200;
    return 1;
  };
  VResponse r("/x", reader, "", "");
  EXPECT_FALSE(r.response_info().contains("PRIMARY_IP"));
  EXPECT_EQ(r.response_info().size(), curl_info_map().size() - 1);
  EXPECT_EQ(r.status_code(), 200);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"WARNING vclient.connectionManager.vResponse: unknown info item"});
}

TEST(ResponseViews, MissingStatusIsAKeyError) {
  // With each item refused, the accessors differ: status_code() throws, size_upload() has no value
  // and url() is empty.
  VResponse r("/x", [](const CurlInfoEntry&) -> Value { throw Error("no"); }, "", "");
  EXPECT_THROW((void)r.status_code(), KeyError);
  EXPECT_FALSE(r.size_upload());
  EXPECT_EQ(r.url(), "");
}

TEST(InfoMap, HoldsThirtyOneItems) { EXPECT_EQ(curl_info_map().size(), 31u); }

// ---- responses from real transfers ----------------------------------------------------------

class ResponseFromServer : public NetTest {};

TEST_F(ResponseFromServer, SnapshotSurvivesLaterTransfersOfTheHandle) {
  server.enqueue(Reply::json(R"({"first": true})", 201));
  server.enqueue(Reply::json("{}", 200));
  auto first = client->request("POST", "/one", Value{{"k", "v"}});
  auto second = client->get("/two");
  // Both responses are examined after the second transfer has ended. The first must hold its own
  // copy of the values, or the status, address and upload size of the second would show here.
  EXPECT_EQ(first.status_code(), 201);
  EXPECT_EQ(first.url(), server.url("/one"));
  EXPECT_EQ(second.url(), server.url("/two"));
  EXPECT_EQ(first.size_upload(), 3.0);  // "k=v"
  EXPECT_EQ(second.size_upload(), 0.0);
  EXPECT_EQ(first.headers().at("content-type"), "application/json");
}

// 50,000 distinct header names of three characters: "abc:" lines of 6 bytes keep the
// answer under libcurl's 300 KiB limit on response headers.
std::string many_header_lines(size_t count) {
  // The index is written in base 38, the size of this alphabet, lowest digit first: 0 gives aaa,
  // 39 gives bba. Names stay distinct up to 38 * 38 * 38 = 54872; a larger count would index past
  // the end of the alphabet.
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    out += kChars[i % kChars.size()];
    out += kChars[i / kChars.size() % kChars.size()];
    out += kChars[i / kChars.size() / kChars.size()];
    out += ":\r\n";
  }
  return out;
}

TEST_F(ResponseFromServer, FiftyThousandHeaderLinesAreAllParsed) {
  server.enqueue(Reply::raw_bytes("HTTP/1.1 200 OK\r\n" + many_header_lines(50000) + "Content-Length: 2\r\n\r\n{}"));
  auto r = client->get("/many");
  EXPECT_TRUE(waits.empty());
  // The 50000 generated names plus Content-Length. A name that came twice would make the map
  // smaller than the list of pairs checked below.
  EXPECT_EQ(r.headers().size(), 50001u);
  EXPECT_EQ(r.headers().at("AAA"), "");
  EXPECT_EQ(r.headers().at("content-length"), "2");
  EXPECT_EQ(r.headers_history().at(0).pairs.size(), 50001u);
  EXPECT_EQ(r.json(), Value::object());
}

TEST_F(ResponseFromServer, ExactHeaderOrderOfARawAnswer) {
  server.enqueue(Reply::raw_bytes(
      "HTTP/1.1 200 OK\r\nZ-Last: 1\r\nA-First: 2\r\nSet-Cookie: a=1\r\nContent-Length: 2\r\n\r\n{}"));
  auto r = client->get("/raw");
  (void)r.headers();
  EXPECT_EQ(r.headers_history().at(0).pairs,
            (Pairs{{"Z-Last", "1"}, {"A-First", "2"}, {"Set-Cookie", "a=1"}, {"Content-Length", "2"}}));
  EXPECT_EQ(r.json(), Value::object());
}

}  // namespace
}  // namespace vclient::testing
