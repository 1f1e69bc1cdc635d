// Which requests the service answers: the table of Host, Origin and fetch-metadata cases.
#include "server/requestPolicy.hpp"

#include <gtest/gtest.h>

namespace vclient::server {
namespace {

// Checks the policy that decides from a request's headers whether the service answers it. Each
// PolicyCase becomes one named test that puts its headers on the same request and compares the
// verdict. A separate test covers the permission headers that let a browser page read an answer.
struct PolicyCase {
  const char* name;
  HeaderList headers;
  bool allowed;
};

class RequestPolicyTest : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(RequestPolicyTest, RefusesOtherSitesAndLetsLocalClientsThrough) {
  const RequestPolicy policy(8183);
  // Method, target and body stay the same in all cases, so the headers alone decide the result.
  const HttpRequest request{"POST", "/add_job", GetParam().headers, "{}"};
  const auto refusal = policy.check(request);
  // check returns an empty optional for a request that may pass and a ready 403 answer otherwise.
  EXPECT_EQ(!refusal.has_value(), GetParam().allowed);
  if (refusal) {
    EXPECT_EQ(refusal->status, 403);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestPolicyTest,
    ::testing::Values(
        PolicyCase{"NoHeaders", {}, true},
        PolicyCase{"OwnAddress", {{"Host", "127.0.0.1:8183"}}, true},
        PolicyCase{"LocalhostAnyCase", {{"host", "LocalHost:8183"}}, true},
        PolicyCase{"OtherPort", {{"Host", "127.0.0.1:8184"}}, false},
        PolicyCase{"NoPort", {{"Host", "localhost"}}, false},
        PolicyCase{"ReboundName", {{"Host", "attacker.example:8183"}}, false},
        PolicyCase{"CrossSiteFetch", {{"Sec-Fetch-Site", "cross-site"}}, false},
        PolicyCase{"SameOriginFetch", {{"Sec-Fetch-Site", "same-origin"}}, true},
        PolicyCase{"DirectNavigation", {{"Sec-Fetch-Site", "none"}}, true},
        PolicyCase{"LoopbackOrigin", {{"Origin", "http://127.0.0.1:3000"}}, true},
        PolicyCase{"LocalhostHttpsOrigin", {{"Origin", "https://localhost"}}, true},
        PolicyCase{"Ipv6LoopbackOrigin", {{"Origin", "http://[::1]:9000"}}, true},
        PolicyCase{"NullOrigin", {{"Origin", "null"}}, true},
        PolicyCase{"ForeignOrigin", {{"Origin", "https://attacker.example"}}, false},
        PolicyCase{"LookalikeOrigin", {{"Origin", "http://localhost.attacker.example"}}, false},
        PolicyCase{"OriginWithUserPart", {{"Origin", "http://127.0.0.1@attacker.example"}}, false},
        PolicyCase{"OtherScheme", {{"Origin", "file://localhost"}}, false},
        PolicyCase{"BadPort", {{"Origin", "http://localhost:80x"}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RequestPolicyHeadersTest, PermissionHeadersGoToAllowedOriginsOnly) {
  const RequestPolicy policy(8183);
  HttpResponse allowed;
  policy.add_cors_headers(HttpRequest{"OPTIONS", "/jobs",
                                      {{"Origin", "http://localhost:3000"},
                                       {"Access-Control-Request-Method", "DELETE"},
                                       {"Access-Control-Request-Headers", "content-type"}},
                                      ""},
                          allowed);
  // The caller's origin is echoed, not answered with a wildcard.
  EXPECT_EQ(allowed.header("Access-Control-Allow-Origin"), "http://localhost:3000");
  // The full method list is sent although the request asked for DELETE alone, while the requested
  // header names are repeated as they came.
  EXPECT_EQ(allowed.header("Access-Control-Allow-Methods"), "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
  EXPECT_EQ(allowed.header("Access-Control-Allow-Headers"), "content-type");

  HttpResponse foreign;
  policy.add_cors_headers(HttpRequest{"GET", "/jobs", {{"Origin", "http://attacker.example"}}, ""},
                          foreign);
  // Without these headers a browser keeps the answer from the foreign page's script.
  EXPECT_TRUE(foreign.headers.empty());
}

}  // namespace
}  // namespace vclient::server
