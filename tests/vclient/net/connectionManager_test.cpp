/*
 * Follows a request through the connection manager: the server address from the configuration, the
 * choice of body and headers, the retries, redirects and certificate checks. Most tests queue
 * replies on a local TLS server, make a call, and then look at what the server received, at waits
 * (the pauses the retry policy asked for, recorded in place of sleeping) and at the captured log
 * lines. An empty waits list therefore means that nothing was retried. The failures list is static
 * and outlives a client, so tests that depend on it set it first.
 */
#include "vclient/net/connectionManager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "vclient/net/netFixture.hpp"
#include "vclient/config/configManager.hpp"
#include "vclient/lib/buffer/streamBuffer.hpp"
#include "vclient/vclient.hpp"

// The umbrella header and the transfer client's public headers keep libcurl to themselves.
#ifdef CURLINC_CURL_H
#error "libcurl's header reached a public header of the library"
#endif

namespace vclient::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// ---- server address -------------------------------------------------------------------

struct UrlRow {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  const char* server;
  const char* uri;
  const char* expected;  // nullptr: refused
};

class FullUrl : public ::testing::TestWithParam<UrlRow> {};

TEST_P(FullUrl, FollowsTheAddressRules) {
  const UrlRow& row = GetParam();
  // A row without an expected address must be refused with an exception, not answered with an
  // empty string.
  if (row.expected) {
    EXPECT_EQ(build_full_url(row.server, row.uri), row.expected);
  } else {
    EXPECT_THROW((void)build_full_url(row.server, row.uri), RequestRefused);
  }
}

// The rules behind the rows: a missing scheme means https, a missing or empty port means 4443, and
// a path in the server setting gives way to the uri with its query. HostPortAndPath, for example,
// keeps port 4000, drops /api and ends in /x. A scheme other than https is refused, and upper case
// makes no difference.
INSTANTIATE_TEST_SUITE_P(
    Table, FullUrl,
    ::testing::Values(
        UrlRow{"BareHost", "backup.example.com", "/start", "https://backup.example.com:4443/start"},
        UrlRow{"HostAndPort", "backup.example.com:8443", "/meta", "https://backup.example.com:8443/meta"},
        UrlRow{"HttpsWithPort", "https://backup.example.com:9000", "/stop", "https://backup.example.com:9000/stop"},
        UrlRow{"HttpsWithoutPort", "https://backup.example.com", "/stat", "https://backup.example.com:4443/stat"},
        UrlRow{"HttpRefused", "http://backup.example.com", "/start", nullptr},
        UrlRow{"OtherSchemeRefused", "ftp://backup.example.com", "/start", nullptr},
        UrlRow{"BasePathReplaced", "https://backup.example.com/base/dir/", "/dbm?vkey=k",
               "https://backup.example.com:4443/dbm?vkey=k"},
        UrlRow{"TrailingSlash", "backup.example.com/", "/x", "https://backup.example.com:4443/x"},
        UrlRow{"HostPortAndPath", "10.0.0.7:4000/api", "/x", "https://10.0.0.7:4000/x"},
        UrlRow{"IpWithoutPort", "10.0.0.7", "/x?a=1&b=2", "https://10.0.0.7:4443/x?a=1&b=2"},
        UrlRow{"UpperCaseScheme", "HTTPS://backup.example.com", "/x", "https://backup.example.com:4443/x"},
        UrlRow{"EmptyPortGetsTheDefault", "backup.example.com:", "/x", "https://backup.example.com:4443/x"},
        UrlRow{"Ipv6Literal", "[::1]:8443", "/x", "https://[::1]:8443/x"},
        UrlRow{"PortNotANumberRefused", "backup.example.com:44x3", "/x", nullptr},
        UrlRow{"NoHostRefused", "https://:4443", "/x", nullptr},
        // An address that no retry can make right is refused at once, not retried for hours.
        UrlRow{"PortOutOfRangeRefused", "backup.example.com:70000", "/x", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

class ServerAddress : public NetTest {};

TEST_F(ServerAddress, FirstOfServersWhenServerEmpty) {
  config->set("params.server", "");
  // The list is used because params.server is empty. Its first entry goes through the same address
  // rules and so gets the default port.
  config->get_root_section()["backup1"]["params"]["servers"] = Value::array({"one.example", "two.example"});
  EXPECT_EQ(client->get_full_url("/start"), "https://one.example:4443/start");
}

TEST_F(ServerAddress, MissingServerAsksToExitWith255WithoutRetry) {
  LogCapture log;
  // Unlike an address that is merely unreachable, a missing one ends the program: both lines are
  // logged and ExitRequest leaves the retry loop at the first attempt, with no pause, no trace and
  // no connection.
  config->set("params.server", nullptr);
  try {
    (void)client->get("/start");
    FAIL() << "no exit request";
  } catch (const ExitRequest& e) {
    EXPECT_EQ(e.status, 255);
  }
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "CRITICAL vclient.connectionManager: Missing server in configuration file",
                             "CRITICAL vclient.connectionManager: Quitting ..."}));
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(trace_count(), 0u);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ServerAddress, ServerOfWrongTypeGivesUnregisteredError) {
  struct Row {
    const char* name;
    Value params;
  };
  // Three shapes that cannot yield an address: a list inside the list, a map, and params that is
  // plain text. They must all end in the same error and not in a type error from the
  // configuration.
  const Row rows[] = {
      {"ServerIsAList", Value{{"server", Value::array({Value::array({"x"})})}}},
      {"ServerIsAMap", Value{{"server", Value{{"host", "x"}}}}},
      {"ParamsIsNotAMap", Value("")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    config->get_root_section()["backup1"]["params"] = row.params;
    // The label names the job in the error text; without one the error is a different type, as the
    // next test shows.
    config->get_root_section()["backup1"]["label"] = "My job";
    // Created anew for each row, so the count of one record below covers this row alone.
    LogCapture log;
    try {
      (void)client->get_full_url("/start");
      FAIL() << "no error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "My job unregistered");
    }
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].levelname, "CRITICAL");
  }
}

TEST_F(ServerAddress, WrongTypeWithoutLabelGivesConfigNotFound) {
  config->get_root_section()["backup1"]["params"] = "";
  // Without a label there is no name to report as unregistered, so ConfigNotFound is thrown
  // instead.
  config->get_root_section()["backup1"].erase("label");
  EXPECT_THROW((void)client->get_full_url("/start"), ConfigNotFound);
}

TEST_F(ServerAddress, HttpServerIsRefusedAtOnce) {
  // This server is running, so the refusal comes from the scheme and not from a failed connection.
  config->set("params.server", "http://" + server.host_port());
  EXPECT_THROW((void)client->get("/start"), RequestRefused);
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(server.request_count(), 0u);
}

// ---- retry policy ------------------------------------------------------------------------

class Retry : public NetTest {};

TEST_F(Retry, RetryStopsAfterElevenAttempts) {
  // A default reply answers all attempts, so only the policy can end the loop.
  server.set_default(Reply::status_only(500));
  LogCapture log;
  try {
    (void)client->request("POST", "/start");
    FAIL() << "no error";
  } catch (const ServerApiException& e) {
    EXPECT_EQ(e.http_response_code, 500);
    EXPECT_EQ(e.method, "POST");
    EXPECT_EQ(e.url, server.url("/start"));
  }
  EXPECT_EQ(server.request_count(), 11u);
  // Ten pauses lie between eleven attempts. They add up to 1772 seconds, nearly half an hour,
  // which is why the fixture records them instead of sleeping.
  EXPECT_EQ(waits, (std::vector<int>{0, 0, 1, 1, 15, 15, 60, 120, 360, 1200}));
  // The last failure is traced too, although no retry follows it.
  EXPECT_EQ(trace_count(), 11u);
  const auto lines = log.lines();
  // Must stop the test on a mismatch, since the lines up to index 10 are read below.
  ASSERT_EQ(lines.size(), 11u);
  const std::string error = "POST " + server.url("/start") + ": 500";
  // The request carries no header lines of its own, so the error is its first line alone.
  for (size_t i = 0; i < 10; ++i)
    EXPECT_EQ(lines[i], "WARNING vclient.connectionManager: request request error: " + error +
                            " (retry after " + std::to_string(waits[i]) + ")");
  // The final failure is logged as CRITICAL and names no further retry.
  EXPECT_EQ(lines[10], "CRITICAL vclient.connectionManager: request error in request: " + error + ")");
}

TEST_F(Retry, TwoFailuresThenSuccessReturnsTheThirdAnswer) {
  // Replies are used up in order: two failures, then the JSON answer. The pauses are the first two
  // entries of the full list, both 0.
  server.enqueue(Reply::status_only(503), 2);
  server.enqueue(Reply::json(R"({"bid": 12})"));
  LogCapture log;
  auto response = client->request("POST", "/start");
  EXPECT_EQ(response.json()["bid"], 12);
  EXPECT_EQ(waits, (std::vector<int>{0, 0}));
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST_F(Retry, EveryAttemptReadsTheServerAddressAgain) {
  // Issued by the same authority as the first server, so the switch does not fail on the
  // certificate.
  TestBackupServer second(ca);
  server.set_default(Reply::status_only(500));
  ConnectionManager::Options options;
  options.retry.trace = &traces;
  // The pause hook runs between two attempts and is used to change the address there. If the
  // address were worked out once before the loop, the first server would get the second attempt
  // too.
  options.retry.sleep = [&](int) { config->set("params.server", second.host_port()); };
  ConnectionManager moving(*config, options);
  (void)moving.get("/x");
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(second.request_count(), 1u);
}

TEST_F(Retry, ExitRequestPassesThroughTheGenericPolicy) {
  int calls = 0;
  // Called without a type argument, retry repeats on failures in general, yet ExitRequest must
  // leave at the first call. Otherwise a request to quit would be held up by the pauses.
  EXPECT_THROW(retry("request", RetryPolicy{[](int) {}, &traces},
                     [&]() -> int {
                       ++calls;
                       throw ExitRequest{255};
                     }),
               ExitRequest);
  EXPECT_EQ(calls, 1);
}

TEST_F(Retry, FamilyLimitsWhatIsRetried) {
  int calls = 0;
  // The type argument narrows what is repeated: a TransferError is not a ServerApiException, so it
  // passes through after one call.
  EXPECT_THROW(retry<ServerApiException>("request", RetryPolicy{[](int) {}, &traces},
                                         [&]() -> int {
                                           ++calls;
                                           throw TransferError(7, "refused");
                                         }),
               TransferError);
  EXPECT_EQ(calls, 1);
}

// An entry is used up when it is read, and an exhausted list answers false. The third call shows
// that the list does not start over.
TEST(FailuresList, RequestFailsTakesEntriesInOrder) {
  ConnectionManager::set_failures_list({});
  EXPECT_FALSE(ConnectionManager::request_fails());
  ConnectionManager::set_failures_list({true, false});
  EXPECT_TRUE(ConnectionManager::request_fails());
  EXPECT_FALSE(ConnectionManager::request_fails());
  EXPECT_FALSE(ConnectionManager::request_fails());
}

TEST(FailuresList, ThreadsTakeEachEntryOnce) {
  // The list holds only true, so a thread's loop ends just when the list is used up. An entry
  // taken twice or lost between the eight threads would move the total away from 4000.
  ConnectionManager::set_failures_list(std::vector<bool>(4000, true));
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      while (ConnectionManager::request_fails()) ++taken;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), 4000);
}

// Headers and response appear only when they are given; without them the text is a single line,
// which the log checks in the retry tests rely on.
TEST(ServerApiExceptionText, FirstLineAloneOrWithHeadersThenResponse) {
  EXPECT_STREQ(ServerApiException(404, "GET", "https://h:4443/x").what(), "GET https://h:4443/x: 404");
  EXPECT_STREQ(ServerApiException(500, "PUT", "https://h:4443/x", {"a:1", "b:2"}, "oops").what(),
               "PUT https://h:4443/x: 500 \nHeaders: ['a:1', 'b:2'] \nResponse: oops");
}

// ---- request bodies and headers ----------------------------------------------------------

class Request : public NetTest {};

TEST_F(Request, FormPostIsEncodedWithItsContentType) {
  (void)client->request("POST", "/log", Value{{"name", "a b"}, {"n", 5}, {"ok", true}, {"x", "é&="}});
  const auto r = server.requests().at(0);
  EXPECT_EQ(r.method, "POST");
  // Shows the encoding: a blank becomes +, true becomes True, and é is sent as its two UTF-8 bytes
  // C3 A9. & and = inside a value are escaped, as they would otherwise split the field.
  EXPECT_EQ(r.body, "name=a+b&n=5&ok=True&x=%C3%A9%26%3D");
  EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
}

TEST_F(Request, UploadSendsTheBodyWithItsLengthAndNoExpect) {
  StringBuffer body(std::string(100000, 'z') + "end");
  (void)body.read(10);  // a body part-read before still goes whole
  Value headers{{"vserver-bid", 3}};
  (void)client->request("PUT", "/full", nullptr, &headers, &body);
  const auto r = server.requests().at(0);
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.body, std::string(100000, 'z') + "end");
  // 100000 bytes plus the 3 of "end": the ten bytes already read are not taken off.
  EXPECT_EQ(r.header("Content-Length"), "100003");
  EXPECT_EQ(r.header("vserver-bid"), "3");
  // libcurl adds Expect: 100-continue to large uploads by itself; the empty Expect entry, seen in
  // the caller's map below, turns that off.
  EXPECT_FALSE(r.header("Expect"));
  EXPECT_FALSE(r.header("Transfert-Encoding"));
  EXPECT_FALSE(r.header("Transfer-Encoding"));
  EXPECT_EQ(headers["Expect"], "");  // the caller's map received the request's own entries
}

TEST_F(Request, CallersEmptyMapStaysEmpty) {
  // An empty map is left as it is, while a map with entries receives the request's own, as in the
  // upload test above. The Content-Type is sent all the same.
  Value headers = Value::object();
  (void)client->request("POST", "/log", Value{{"a", 1}}, &headers);
  EXPECT_TRUE(headers.empty());
  EXPECT_EQ(server.requests().at(0).header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST_F(Request, NamedFileIsUploaded) {
  const auto path = dir.write("body.bin", "file bytes");
  (void)client->request("POST", "/full", nullptr, nullptr, nullptr, path.string());
  const auto r = server.requests().at(0);
  EXPECT_EQ(r.body, "file bytes");
  EXPECT_EQ(r.header("Content-Length"), "10");
  EXPECT_FALSE(r.header("Expect"));
}

TEST_F(Request, NamedFileBehindALinkSendsItsWholeContentWithItsLength) {
  // The length comes from the file that is read, not from the link's own entry.
  const std::string content = "the bytes of the file itself";
  (void)dir.write("body.bin", content);
  // The link's own size would be 8, the length of the name "body.bin" it stores, while the content
  // has 28 bytes. Sending the former would cut the body short.
  std::filesystem::create_symlink("body.bin", dir / "link.bin");
  (void)client->request("POST", "/full", nullptr, nullptr, nullptr, (dir / "link.bin").string());
  const auto r = server.requests().at(0);
  EXPECT_EQ(r.body, content);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(content.size()));
}

TEST_F(Request, MissingNamedFileFailsWithTheSystemError) {
  // The file is opened before a connection is used, so the server sees no request.
  EXPECT_THROW((void)client->request("POST", "/full", nullptr, nullptr, nullptr, (dir / "nope").string()),
               IOError);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Request, BodyChoiceFollowsMethodAndContent) {
  struct Row {
    const char* name;
    const char* method;
    bool form;
    const char* upload;  // nullptr: none
    const char* expected_body;
  };
  // The order of choice: a form goes with POST and wins there over an upload, an upload goes with
  // POST or PUT, and otherwise no body is sent. Method names are compared by case, so "post" sends
  // nothing even with both at hand.
  const Row rows[] = {
      {"FormWithPutIsNotSent", "PUT", true, nullptr, ""},
      {"PutWithUploadUploads", "PUT", true, "data", "data"},
      {"FormWinsOverUploadWithPost", "POST", true, "data", "a=1"},
      {"UploadWithGetIgnored", "GET", false, "data", ""},
      {"LowerCaseMethodTakesNoBody", "post", true, "data", ""},
      {"ZeroLengthUploadIsNoBody", "PUT", false, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Keeps at(0) below on the request of the current row.
    server.clear_requests();
    std::unique_ptr<StringBuffer> upload;
    // A null upload passes no buffer at all, while "" passes a buffer of length zero; both must
    // end in an empty body.
    if (row.upload) upload = std::make_unique<StringBuffer>(row.upload);
    (void)client->request(row.method, "/x", row.form ? Value{{"a", 1}} : Value(), nullptr, upload.get());
    const auto r = server.requests().at(0);
    // The method reaches the server exactly as written, lower case included.
    EXPECT_EQ(r.method, row.method);
    EXPECT_EQ(r.body, row.expected_body);
    EXPECT_FALSE(r.header("Transfer-Encoding"));
  }
}

TEST_F(Request, PutWithoutBodyCarriesTheCallersContentLength) {
  Value headers{{"vserver-key", "account"}, {"Content-Length", 0}};
  (void)client->request("PUT", "/register", nullptr, &headers);
  const auto r = server.requests().at(0);
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.header("Content-Length"), "0");
  // The caller already gives the length for a PUT without a body, so it must not be sent a second
  // time.
  EXPECT_EQ(r.header_count("Content-Length"), 1u);
  EXPECT_EQ(r.body_size, 0u);
}

TEST_F(Request, FaultHeaderFollowsTheFailuresList) {
  // Each request takes one entry. True adds the header to /a, which brought no headers of its own;
  // false belongs to /b and removes the entry there, even from the caller's map.
  ConnectionManager::set_failures_list({true, false});
  Value headers{{"vserver-bug-active", true}};
  (void)client->request("GET", "/a");
  (void)client->request("GET", "/b", nullptr, &headers);
  const auto reqs = server.requests();
  EXPECT_THAT(reqs[0].raw_headers, ::testing::Contains("vserver-bug-active:True"));  // no blank
  EXPECT_FALSE(reqs[1].header("vserver-bug-active"));  // a false entry drops the caller's entry
  EXPECT_FALSE(headers.contains("vserver-bug-active"));
}

TEST_F(Request, HeaderWithLineBreakOrNulIsRefusedBeforeSending) {
  // A line break in a value would begin a new header line in the request. The last value needs its
  // length of 3 given, as the string would otherwise end at the NUL.
  const std::string bad[] = {"a\r\nX-Evil: 1", "a\nb", std::string("a\0b", 3)};
  for (const auto& value : bad) {
    Value headers{{"vserver-path", value}};
    EXPECT_THROW((void)client->request("POST", "/meta", nullptr, &headers), RequestRefused);
  }
  // Names are checked like values.
  Value bad_name{{"x\r\ny", "v"}};
  EXPECT_THROW((void)client->request("POST", "/meta", nullptr, &bad_name), RequestRefused);
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(waits.empty());
}

TEST_F(Request, SecretsAreMaskedInErrorsAndLogLines) {
  // The 403 produces the one log line to inspect, and the 200 ends the retries.
  server.enqueue(Reply::status_only(403));
  server.enqueue(Reply::status_only(200));
  LogCapture log;
  Value headers{{"vserver-vkey", "CLIENTSECRET"}, {"vserver-key", "ACCOUNTSECRET"}, {"vserver-uid", 7}};
  (void)client->request("POST", "/stop?vkey=CLIENTSECRET&uid=7", Value{{"bid", 1}}, &headers);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // Both keys end in SECRET, so one search covers the address and the headers.
  EXPECT_THAT(lines[0], Not(HasSubstr("SECRET")));
  EXPECT_THAT(lines[0], HasSubstr("vkey=********&uid=7"));
  EXPECT_THAT(lines[0], HasSubstr("'vserver-vkey:********'"));
  EXPECT_THAT(lines[0], HasSubstr("'vserver-key:********'"));
  // The uid stays readable: masking goes by the name of the field, and the rest of the line
  // remains useful for finding errors.
  EXPECT_THAT(lines[0], HasSubstr("'vserver-uid:7'"));
  EXPECT_THAT(traces.str(), Not(HasSubstr("SECRET")));
}

TEST_F(Request, KeyWithPunctuationIsMaskedWhole) {
  // An account key is typed by the user: quotes, commas and brackets belong to it.
  server.enqueue(Reply::status_only(403));
  server.enqueue(Reply::status_only(200));
  LogCapture log;
  // The log prints headers as a quoted, comma-separated list in brackets, so these characters look
  // like the end of an entry. A mask that stopped at one of them would leave the rest of the key
  // in the line.
  Value headers{{"vserver-key", "AB,C'D\"E]F G"}, {"vserver-vkey", "K1,K2"}};
  (void)client->request("PUT", "/register", nullptr, &headers);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("'vserver-key:********'"));
  EXPECT_THAT(lines[0], HasSubstr("'vserver-vkey:********'"));
  // Looks for pieces of the keys, because a search for the whole key would miss one that was
  // masked only in part.
  for (const char* part : {"AB", "C'D", "E]F", "K1", "K2"}) EXPECT_THAT(lines[0], Not(HasSubstr(part))) << part;
}

TEST_F(Request, UploadRetriedAfterBrokenConnectionStartsAtByteZero) {
  std::string payload(300000, '\0');
  // Keeps the low byte of i * 7, which runs through all 256 values before it repeats. Byte 70000
  // therefore differs from byte 0, and a body resumed at the break would not match.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  StringBuffer body(payload);
  Reply drop;
  drop.drop_request_at = 70000;
  server.enqueue(drop);
  (void)client->request("POST", "/mfull", nullptr, nullptr, &body);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].complete);
  EXPECT_EQ(reqs[1].body, payload);
  // One pause shows that the second request is a new attempt by the retry policy, for which the
  // buffer has to be rewound.
  EXPECT_EQ(waits, std::vector<int>{0});
}

TEST_F(Request, UploadFollowingA307IsSentAgainWithinOneAttempt) {
  StringBuffer body("segment bytes");
  // A 307 keeps the method and the body, so the buffer must be read again from its start while the
  // same attempt is still running. The empty waits list below tells this apart from a retry.
  server.enqueue(Reply::redirect("/bigfull/segment2", 307));
  (void)client->request("PUT", "/bigfull/segment", nullptr, nullptr, &body);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].target, "/bigfull/segment2");
  EXPECT_EQ(reqs[1].body, "segment bytes");
  EXPECT_TRUE(waits.empty());
}

TEST_F(Request, HandleIsReusedAcrossRequests) {
  for (int i = 0; i < 3; ++i) (void)client->get("/x");
  const auto reqs = server.requests();
  // The same connection number on the first and third request shows that the connection was kept
  // open between calls, which saves a new TLS handshake.
  EXPECT_EQ(reqs[0].connection, reqs[2].connection);
  EXPECT_EQ(server.connection_count(), 1);
  EXPECT_EQ(reqs[0].version, "HTTP/1.1");
}

TEST_F(Request, Status201IsAccepted) {
  server.enqueue(Reply::json("{}", 201));
  auto r = client->request("POST", "/meta");
  EXPECT_EQ(r.status_code(), 201);
  // is_ok() is narrower than success: a 201 comes back without an error, yet is_ok() is false.
  // Code that only wants to know whether the request went through must not test it.
  EXPECT_FALSE(r.is_ok());
}

TEST_F(Request, RequestTypeSendsFieldsAndHeadersInItsOrder) {
  // The full name is needed because the fixture class Request hides the library's type here.
  vclient::Request r;
  r.method = "POST";
  r.path = "/meta?uid=7";
  // The names are out of alphabetical order on purpose, so a container that sorts its keys would
  // fail the comparison.
  r.form = {{"z", "last letter"}, {"a", "1"}, {"m", "x&y"}};
  r.headers = {{"vserver-uid", "7"}, {"vserver-bid", "3"}, {"Accept", ""}};
  auto response = client->request(r);
  EXPECT_EQ(response.request_url(), "/meta?uid=7");
  const auto got = server.requests().at(0);
  EXPECT_EQ(got.target, "/meta?uid=7");
  EXPECT_EQ(got.body, "z=last+letter&a=1&m=x%26y");
  EXPECT_FALSE(got.header("Accept"));  // an empty value sends nothing
  // Picks out the lines set by the request and leaves aside those that libcurl adds itself. The
  // Content-Type comes after the caller's headers.
  std::vector<std::string> ours;
  for (const auto& line : got.raw_headers)
    if (line.starts_with("vserver-") || line.starts_with("Content-Type")) ours.push_back(line);
  EXPECT_EQ(ours, (std::vector<std::string>{"vserver-uid:7", "vserver-bid:3",
                                            "Content-Type:application/x-www-form-urlencoded"}));
}

TEST_F(Request, RequestTypeUploadsABufferOrAFile) {
  StringBuffer buffer("buffer bytes");
  const auto path = dir.write("body.bin", "file bytes");
  // The last member takes either a pointer to a buffer or an UploadFile with a path; form and
  // headers stay empty.
  vclient::Request with_buffer{"PUT", "/a", {}, {}, &buffer};
  vclient::Request with_file{"POST", "/b", {}, {}, UploadFile{path.string()}};
  (void)client->request(with_buffer);
  (void)client->request(with_file);
  const auto reqs = server.requests();
  EXPECT_EQ(reqs.at(0).body, "buffer bytes");
  EXPECT_EQ(reqs.at(1).body, "file bytes");
  for (const auto& r : reqs) EXPECT_FALSE(r.header("Expect"));
}

// ---- redirects and TLS -------------------------------------------------------------------

TEST_F(Request, RedirectOnTheSameHostIsFollowed) {
  server.enqueue(Reply::redirect("/next?x=1"));
  server.enqueue(Reply::json(R"({"ok": 1})"));
  auto r = client->get("/first");
  // url() is the address that finally answered, while request_url() stays the path that was asked
  // for. The history lists the redirect's target, not the first address.
  EXPECT_EQ(r.url(), server.url("/next?x=1"));
  EXPECT_EQ(r.request_url(), "/first");
  EXPECT_EQ(r.history(), std::vector<std::string>{server.url("/next?x=1")});
  EXPECT_EQ(server.requests().at(1).target, "/next?x=1");
}

TEST_F(Request, RedirectElsewhereFailsNamingTheHost) {
  // Another host in the first row, plain http in the second; the error must name the host in both
  // cases.
  const std::pair<const char*, const char*> targets[] = {{"https://evil.example/x", "evil.example"},
                                                         {"http://127.0.0.1:1/x", "127.0.0.1"}};
  for (const auto& [target, host] : targets) {
    SCOPED_TRACE(target);
    // A default reply, because a refused redirect counts as a failed attempt and is retried,
    // unlike a RequestRefused.
    server.set_default(Reply::redirect(target));
    server.clear_requests();
    try {
      (void)client->get("/first");
      FAIL() << "followed";
    } catch (const RedirectRefused& e) {
      EXPECT_THAT(e.what(), HasSubstr(host));
    }
    EXPECT_EQ(server.request_count(), 11u);  // every attempt stops at the redirect
  }
}

class Tls : public NetTest {};

TEST_F(Tls, CertificateFromAnotherCaIsRefused) {
  // The authority has no link to the one the fixture's server uses, so the handshake fails before
  // a request, and with it its headers, can be sent.
  TestCa other("another CA");
  TestBackupServer foreign(other);
  config->set("params.server", foreign.host_port());
  EXPECT_THROW((void)client->get("/x"), TransferError);
  EXPECT_EQ(foreign.request_count(), 0u);
}

TEST_F(Tls, CertificateForAnotherHostNameIsRefused) {
  TestBackupServer::Options options;
  // Issued by the right authority but for a different name, so only the comparison of host names
  // can refuse it.
  options.certificate = ca.issue({"backup.example.com"}, {});
  TestBackupServer misnamed(ca, options);
  config->set("params.server", misnamed.host_port());
  try {
    (void)client->get("/x");
    FAIL() << "accepted";
  } catch (const TransferError& e) {
    EXPECT_EQ(e.curl_code, 60);  // CURLE_PEER_FAILED_VERIFICATION
  }
  EXPECT_EQ(misnamed.request_count(), 0u);
}

}  // namespace
}  // namespace vclient::testing
