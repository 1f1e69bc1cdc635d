// The test backup server itself: what later tests rely on (recording, scripting, TLS).
#include "testsupport/testBackupServer.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <thread>

#include "vclient/init.hpp"
#include "vclient/net/tlsSettings.hpp"

namespace vclient::testing {
namespace {

// The outcome of one `fetch`: `code` tells whether the transfer worked, while `status` stays 0
// when no HTTP answer arrived at all, for instance after a refused handshake.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// The write callback, which libcurl may call several times for one body, so it appends. Returning
// a count other than `size * n` would make curl abort the transfer with a write error.
size_t append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One request with a fresh easy handle, verification on, trusting the configured bundle.
Fetched fetch(const std::string& url, const std::string& form = {},
              const std::vector<std::string>& headers = {}) {
  vclient::init();
  Fetched f;
  CURL* h = curl_easy_init();
  apply_tls_settings(h);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &f.body);
  // This limit is shorter than the server's default stall limit of 30 seconds, so a stall nobody
  // ends shows up here as a failed transfer, not as a hanging test.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  // Setting the fields turns the request into a POST with the form content type; an empty `form`
  // leaves it a GET. curl keeps only the pointer, so `form` must stay alive until the transfer is
  // over.
  if (!form.empty()) curl_easy_setopt(h, CURLOPT_POSTFIELDS, form.c_str());
  curl_slist* list = nullptr;
  for (const auto& line : headers) list = curl_slist_append(list, line.c_str());
  // curl does not copy the list either, which is why it is freed only after `curl_easy_perform`.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  f.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &f.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  return f;
}

// Each test gets a new fixture and so its own CA, port and empty request log. `ca_` must stay
// declared before `server_`, which is built from it and destroyed first. The CA bundle is a
// setting outside the fixture, hence the reset in `TearDown`.
class TestBackupServerTest : public ::testing::Test {
 protected:
  void SetUp() override { set_ca_bundle(ca_.bundle_path()); }
  void TearDown() override { set_ca_bundle(""); }

  TestCa ca_;
  TestBackupServer server_{ca_};
};

TEST_F(TestBackupServerTest, RecordsRequestsAndAnswersFromTheQueueThenTheDefault) {
  // One queued reply serves one request: "/start" takes it, and "/other" finds the queue empty and
  // no handler set, so it gets the default.
  server_.enqueue(Reply::json(R"({"a": 1})", 201));
  server_.set_default(Reply::text("fallback"));
  const auto first = fetch(server_.url("/start?x=1"), {}, {"X-First: one", "x-second: two"});
  const auto second = fetch(server_.url("/other"));
  EXPECT_EQ(first.code, CURLE_OK);
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(first.body, R"({"a": 1})");
  EXPECT_EQ(second.body, "fallback");

  const auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/start?x=1");
  EXPECT_EQ(reqs[0].path(), "/start");
  EXPECT_EQ(reqs[0].query_fields(), (HeaderList{{"x", "1"}}));
  // Custom headers keep their spelling and come after the ones curl adds, in order.
  const auto& h = reqs[0].headers;
  // An assertion that stops the test, because `h.size() - 2` below would wrap around on a shorter
  // list.
  ASSERT_GE(h.size(), 2u);
  EXPECT_EQ(h[h.size() - 2], (std::pair<std::string, std::string>{"X-First", "one"}));
  EXPECT_EQ(h.back(), (std::pair<std::string, std::string>{"x-second", "two"}));
  EXPECT_EQ(reqs[0].header("x-FIRST"), "one");
}

TEST_F(TestBackupServerTest, FormPostBodyIsRecordedAndDecoded) {
  // The body is split at "&" before it is decoded, so the escaped "%26" ends up inside the value:
  // "a+b%26c" becomes "a b&c" and not a third field.
  fetch(server_.url("/log?uid=7"), "level=WARNING&msg=a+b%26c");
  const auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].form(), (HeaderList{{"level", "WARNING"}, {"msg", "a b&c"}}));
}

TEST_F(TestBackupServerTest, HandlerAnswersByPath) {
  // Returning nullopt for "/y" hands the request on to the default reply, whose status is 200
  // here.
  server_.set_handler([](const RecordedRequest& r) -> std::optional<Reply> {
    if (r.path() == "/x") return Reply::text("x");
    return std::nullopt;
  });
  EXPECT_EQ(fetch(server_.url("/x")).body, "x");
  EXPECT_EQ(fetch(server_.url("/y")).status, 200);
}

TEST_F(TestBackupServerTest, CompressedBodiesArriveAsSent) {
  server_.enqueue(Reply::gzip("hello"));
  const auto f = fetch(server_.url("/dbm"));
  // `fetch` does not ask curl to decode content, and the reply names no content encoding, so the
  // body must equal the compressed bytes. The comparison works because the same input compresses
  // to the same output.
  EXPECT_EQ(f.body, gzip_compress("hello"));
  EXPECT_EQ(static_cast<unsigned char>(f.body[0]), 0x1f);
}

TEST_F(TestBackupServerTest, BodyCutShortIsATransferError) {
  Reply r = Reply::text(std::string(1000, 'x'));
  // The headers still announce 1000 bytes, so closing after 10 is what curl reports as a partial
  // file.
  r.cut_body_at = 10;
  server_.enqueue(r);
  EXPECT_EQ(fetch(server_.url("/cut")).code, CURLE_PARTIAL_FILE);
}

TEST_F(TestBackupServerTest, StallEndsWhenReleased) {
  Reply r = Reply::text("abc");
  r.stall_before_reply = true;
  server_.enqueue(r);
  std::thread client([&] { EXPECT_NE(fetch(server_.url("/stall")).code, CURLE_OK); });
  // `release_stalls` ends only stalls that have already begun. Releasing before this wait could
  // miss the request, which would then stall with nobody left to release it.
  ASSERT_TRUE(server_.wait_for_stalls(1));
  server_.release_stalls();
  client.join();
}

TEST_F(TestBackupServerTest, RawReplyIsSentVerbatim) {
  server_.enqueue(Reply::raw_bytes("HTTP/1.1 200 OK\r\nX-B: 2\r\nX-A: 1\r\nContent-Length: 2\r\n\r\nok"));
  EXPECT_EQ(fetch(server_.url("/raw")).body, "ok");
}

TEST_F(TestBackupServerTest, ClientTrustingAnotherCaIsRefused) {
  // `other` has to live until the fetch is done, since its destructor removes the bundle file the
  // client reads. The server keeps its certificate from `ca_`, so the client breaks off during the
  // handshake, before any HTTP request is sent; hence the count of 0.
  TestCa other("other CA");
  set_ca_bundle(other.bundle_path());
  EXPECT_EQ(fetch(server_.url("/")).code, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST(TestBackupServerStop, StopEndsAStalledConnection) {
  TestCa ca;
  set_ca_bundle(ca.bundle_path());
  auto server = std::make_unique<TestBackupServer>(ca);
  Reply r = Reply::text("abc");
  // The client receives the headers and the "a" of "abc", then waits for two more bytes. Closing
  // the connection at that point is therefore an error for curl and not a short success.
  r.stall_body_at = 1;
  server->enqueue(r);
  std::thread client([&] { EXPECT_NE(fetch(server->url("/stall")).code, CURLE_OK); });
  ASSERT_TRUE(server->wait_for_stalls(1));
  // Stopping comes before the join: the client thread is blocked in its transfer and would
  // otherwise end only at its own time limit.
  server->stop();
  client.join();
  set_ca_bundle("");
}

}  // namespace
}  // namespace vclient::testing
