/*
 * Tests the log handler that posts records as web forms over TLS. The address tests build handlers
 * with a fake resolver and look at how name, port and path are taken apart. The others send
 * records to a local server and compare the request it recorded. Failures while sending do not
 * leave handle(); they reach handleError(), which CountingHandler overrides to count them and keep
 * the last text. Nearly all sending tests check that count before or beside the request itself.
 */
#include "vclient/logger/handlers.hpp"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "testsupport/logCapture.hpp"
#include "testsupport/testBackupServer.hpp"
#include "testsupport/testCa.hpp"
#include "vclient/error.hpp"
#include "vclient/net/tlsSettings.hpp"

namespace vclient {
namespace {

using testing::Reply;
using testing::TestBackupServer;
using testing::TestCa;

// Names the fake resolver knows; a dotted IPv4 address resolves to itself.
HTTPSHandler::Options fake_options() {
  // Replaces name lookup and time zone by fixed answers, so results do not depend on the host's
  // DNS or clock settings.
  HTTPSHandler::Options options;
  options.resolver = [](const std::string& name) -> std::string {
    static const std::map<std::string, std::string> known = {{"backup.test", "127.0.0.1"},
                                                             {"other.test", "127.0.0.1"}};
    in_addr addr{};
    // inet_pton() returns 1 just for a valid dotted address; the parsed form is not needed.
    if (::inet_pton(AF_INET, name.c_str(), &addr) == 1) return name;
    const auto it = known.find(name);
    if (it == known.end()) throw Error("cannot resolve " + name);
    return it->second;
  };
  // Shows up in the form as tz_dec=-3600.
  options.tz_dec = [] { return -3600L; };
  return options;
}

// Counts the failures that reach the error hook.
class CountingHandler : public HTTPSHandler {
 public:
  using HTTPSHandler::HTTPSHandler;
  // The counter is atomic, but the text beside it is a plain string, so read it once handle() has
  // returned.
  std::atomic<int> errors{0};
  std::string last_error;
  void handleError(const logging::LogRecord&, std::exception_ptr e) noexcept override {
    ++errors;
    last_error = logging::describe_exception(e);
  }
};

// Builds a record by hand, bypassing the loggers, so that each field in the posted form is known.
logging::LogRecord record(const std::string& message, double created = 1700000000.0,
                          int level = logging::WARNING) {
  logging::LogRecord r;
  r.name = "vclient.backup_runner";
  r.levelno = level;
  r.levelname = logging::levelName(level);
  r.created = created;
  r.module = "backup_runner";
  r.message = message;
  return r;
}

TEST(HTTPSHandlerAddress, AddressGivesLowerCaseNameAndPortElse4443) {
  struct Case {
    const char* name;
    const char* address;
    const char* host;
    const char* hostname;
  };
  // Port 0, a port above 65535 and an empty port all fall back to 4443. The scheme, user, path and
  // query of the address are dropped, and the path to post to comes from the second argument.
  const Case cases[] = {
      {"BareNameGetsPort4443", "backup.test", "127.0.0.1:4443", "backup.test"},
      {"NameAndPort", "backup.test:8443", "127.0.0.1:8443", "backup.test"},
      {"SchemeAndPath", "https://backup.test:9443/ignored?x=1", "127.0.0.1:9443", "backup.test"},
      {"HttpSchemeStillHttps", "http://backup.test", "127.0.0.1:4443", "backup.test"},
      {"PortZero", "backup.test:0", "127.0.0.1:4443", "backup.test"},
      {"PortTooLarge", "backup.test:70000", "127.0.0.1:4443", "backup.test"},
      {"EmptyPort", "backup.test:", "127.0.0.1:4443", "backup.test"},
      {"UserAndUpperCase", "https://me@Backup.TEST:1", "127.0.0.1:1", "backup.test"},
      {"NumericAddress", "10.1.2.3:65535", "10.1.2.3:65535", "10.1.2.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPSHandler handler(c.address, "/log?uid=7", "post", fake_options());
    // host() holds the resolved address with the port, while hostname() keeps the name in lower
    // case.
    EXPECT_EQ(handler.host(), c.host);
    EXPECT_EQ(handler.hostname(), c.hostname);
    EXPECT_EQ(handler.url(), "/log?uid=7");
    EXPECT_EQ(handler.method(), "POST");
    EXPECT_EQ(handler.level(), logging::NOTSET);
  }
}

TEST(HTTPSHandlerAddress, MissingNameBadPortOrUnresolvedNameFails) {
  // A port with a letter in it is an error and does not fall back to 4443 as an out-of-range
  // number does.
  EXPECT_THROW(HTTPSHandler("backup.test:44x3", "/log", "GET", fake_options()), ValueError);
  EXPECT_THROW(HTTPSHandler("https://:4443", "/log", "GET", fake_options()), ValueError);
  EXPECT_THROW(HTTPSHandler("", "/log", "GET", fake_options()), ValueError);
  EXPECT_THROW(HTTPSHandler("nowhere.test", "/log", "GET", fake_options()), Error);
}

TEST(HTTPSHandlerForm, CreatedKeepsItsOwnNumberForm) {
  // A whole number keeps ".0", and the longer fraction is cut to two digits here, twelve digits in
  // all.
  EXPECT_EQ(format_created(1700000000.0), "1700000000.0");
  EXPECT_EQ(format_created(1700000000.25), "1700000000.25");
  EXPECT_EQ(format_created(1700000000.123456), "1700000000.12");
  // One question mark stands for one character, whatever its length in bytes: two for the accented
  // letter, four for the emoji. Bytes that are not valid UTF-8 are replaced one by one.
  EXPECT_EQ(reduce_to_ascii("caf\xc3\xa9 \xf0\x9f\x98\x80 \xff\xfe"), "caf? ? ??");
}

class HTTPSHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { set_ca_bundle(ca.bundle_path()); }
  void TearDown() override { set_ca_bundle(""); }

  std::string address() const { return "backup.test:" + std::to_string(server.port()); }
  // Returns a shared pointer because the root logger takes its handlers that way. The method is
  // given as GET, yet the requests are expected to be POST.
  std::shared_ptr<CountingHandler> make(const std::string& url = "/log?uid=abc") {
    return std::make_shared<CountingHandler>(address(), url, "GET", fake_options());
  }

  // Must be declared before `server`, whose certificate it issues.
  TestCa ca;
  // The certificate names backup.test alone, so a handler aimed at a different name fails the
  // check even at the same address.
  TestBackupServer server{ca, TestBackupServer::Options{
                                  .certificate = ca.issue({"backup.test"}, {}),
                                  .record_bodies = true,
                                  .stall_limit = std::chrono::seconds(10)}};
};

TEST_F(HTTPSHandlerTest, PostsTheExactForm) {
  auto handler = make();
  // The accented letter becomes "?" and is then escaped as %3F, and blanks become "+".
  handler->handle(record("café au lait"));
  handler->handle(record("x", 1700000000.25, logging::CRITICAL));
  ASSERT_EQ(handler->errors.load(), 0) << handler->last_error;
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/log?uid=abc");
  // The Host header carries the name and port from the configured address, not the resolved
  // 127.0.0.1.
  EXPECT_EQ(reqs[0].header("Host"), address());
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].body,
            "tz_dec=-3600&name=vclient.backup_runner&created=1700000000.0&module=backup_runner"
            "&message=caf%3F+au+lait&levelname=WARNING");
  EXPECT_EQ(reqs[1].body,
            "tz_dec=-3600&name=vclient.backup_runner&created=1700000000.25&module=backup_runner"
            "&message=x&levelname=CRITICAL");
}

TEST_F(HTTPSHandlerTest, HttpSchemeStillPostsOverHttps) {
  CountingHandler handler("http://backup.test:" + std::to_string(server.port()), "/log", "GET",
                          fake_options());
  handler.handle(record("m"));
  EXPECT_EQ(handler.errors.load(), 0) << handler.last_error;
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(HTTPSHandlerTest, HandlerAtInfoPostsInfoRecordsOfTheRootLogger) {
  // Lets debug records through the root, so it is the handler's own level that holds back the
  // first one.
  testing::LogCapture capture;  // root at DEBUG
  auto handler = make();
  handler->setLevel(logging::INFO);
  logging::root().addHandler(handler);
  logging::getLogger("test.remote").debug("not sent");
  logging::getLogger("test.remote").info("sent");
  // Detached before the checks, so later log records no longer reach this server.
  logging::root().removeHandler(handler);
  ASSERT_EQ(server.request_count(), 1u);
  const auto form = server.requests()[0].form();
  ASSERT_EQ(form.size(), 6u);
  // Pairs keep a fixed order, with tz_dec at 0 and created at 2.
  EXPECT_EQ(form[1], (testing::HeaderList::value_type{"name", "test.remote"}));
  // For a record made by a logger the module is the source file's name without its extension.
  EXPECT_EQ(form[3], (testing::HeaderList::value_type{"module", "handlers_test"}));
  EXPECT_EQ(form[4], (testing::HeaderList::value_type{"message", "sent"}));
  EXPECT_EQ(form[5], (testing::HeaderList::value_type{"levelname", "INFO"}));
}

TEST_F(HTTPSHandlerTest, ServerErrorAnswerIsSilent) {
  // The record was delivered, so the answer's status is not treated as a failure.
  server.enqueue(Reply::status_only(500));
  auto handler = make();
  handler->handle(record("m"));
  EXPECT_EQ(handler->errors.load(), 0);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(HTTPSHandlerTest, StalledServerCostsOneTimeOutAndTheNextPostWorks) {
  Reply stall;
  stall.stall_before_reply = true;
  // Covers one request; the post after it gets the server's normal answer.
  server.enqueue(stall);
  auto handler = make();
  handler->handle(record("first"));
  EXPECT_EQ(handler->errors.load(), 1);
  EXPECT_NE(handler->last_error.find("HTTPSHandler: post to backup.test:"), std::string::npos)
      << handler->last_error;
  // Frees the server from the held request before the second post.
  server.release_stalls();
  handler->handle(record("second"));
  EXPECT_EQ(handler->errors.load(), 1) << handler->last_error;
  const auto reqs = server.requests();
  // Two requests for two records: the one that timed out was not sent again.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1].body.find("message=second"), std::string::npos);
}

TEST_F(HTTPSHandlerTest, CertificateIsCheckedAgainstTheName) {
  // This name resolves to the same server and the authority is known, so the name in the
  // certificate is the one thing that does not fit.
  CountingHandler handler("other.test:" + std::to_string(server.port()), "/log", "GET", fake_options());
  handler.handle(record("m"));
  EXPECT_EQ(handler.errors.load(), 1);
  EXPECT_NE(handler.last_error.find("SSL"), std::string::npos) << handler.last_error;
  // The handshake fails first, so no record contents reach the server.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HTTPSHandlerTest, ReaimingUsesTheNewPathAndAFailedReaimKeepsTheOldTarget) {
  auto handler = make();
  handler->setUrl(address(), "/log?uid=abc&bid=42");
  // The lookup fails before anything is stored, so name and path both stay those of the last
  // successful call.
  EXPECT_THROW(handler->setUrl("nowhere.test", "/elsewhere"), Error);
  EXPECT_EQ(handler->hostname(), "backup.test");
  EXPECT_EQ(handler->url(), "/log?uid=abc&bid=42");
  handler->handle(record("m"));
  EXPECT_EQ(handler->errors.load(), 0) << handler->last_error;
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/log?uid=abc&bid=42");
}

// A derived handler that sends fields of its own.
class ListHandler : public CountingHandler {
 public:
  using CountingHandler::CountingHandler;
  // Replaces the usual six fields altogether; whatever is returned here becomes the form.
  Value mapLogRecord(const logging::LogRecord&) const override {
    return Value::parse(R"({"tag": ["a b", "c&d"], "n": 3, "ok": true})");
  }
};

TEST_F(HTTPSHandlerTest, ListValuesAreSentAsOnePairPerElement) {
  ListHandler handler(address(), "/log", "GET", fake_options());
  handler.handle(record("m"));
  ASSERT_EQ(server.request_count(), 1u);
  // The list turns into two pairs with the same key. The "&" inside a value is escaped so it does
  // not split the pair, and a true value is written as "True".
  EXPECT_EQ(server.requests()[0].body, "tag=a+b&tag=c%26d&n=3&ok=True");
}

}  // namespace
}  // namespace vclient
