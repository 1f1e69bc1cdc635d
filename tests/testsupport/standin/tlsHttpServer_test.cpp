// The stand-in's HTTPS server: what its fault switches rely on.
#include "testsupport/standin/tlsHttpServer.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "vclient/init.hpp"
#include "vclient/net/tlsSettings.hpp"

namespace vclient::testing {
namespace {

size_t append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The body received for GET `url` before the answer ended or broke.
std::string fetch_body(const std::string& url) {
  vclient::init();
  std::string body;
  CURL* h = curl_easy_init();
  apply_tls_settings(h);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  (void)curl_easy_perform(h);
  curl_easy_cleanup(h);
  return body;
}

TEST(TlsHttpServerTest, CutAnswerSendsNothingPastTheCutWhenTheHandlerWritesOnWhileUnwinding) {
  TestCa ca;
  set_ca_bundle(ca.bundle_path());
  // A stream whose owner writes its tail while it unwinds from the cut (a compressor or an
  // archive closed by its destructor).
  TlsHttpServer server(ca.issue_loopback(), [](const HttpRequest&, BodyReader&, HttpResponder& out) {
    out.cut_after(5);
    out.begin_chunked(200, "text/plain");
    try {
      out.write("0123456789");
    } catch (const ConnectionClosed&) {
      try {
        out.write("abcdefghij");
      } catch (const ConnectionClosed&) {
      }
      try {
        out.end();
      } catch (const ConnectionClosed&) {
      }
      throw;
    }
  });
  EXPECT_EQ(fetch_body("https://127.0.0.1:" + std::to_string(server.port()) + "/x"), "01234");
  set_ca_bundle("");
}

}  // namespace
}  // namespace vclient::testing
