// The request rules of the router, without sockets.
#include "server/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/tempDir.hpp"

namespace vclient::server {
namespace {

// Checks how the router picks a route, decodes paths, reads bodies, serves static files and turns
// failures into answers. The fixture registers a few small routes that echo what they were given,
// and tests pass requests straight to dispatch and inspect the response. Error records are
// collected in errors_, and hooks are added by the one test that needs them.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() : router_(tmp_ / "static") {
    router_.add({"GET"}, "/jobs/<jobid>", [](RequestContext& c) {
      return json_response(Value{{"info", c.param("jobid")}});
    });
    router_.add({"GET"}, "/jobs/<jobid>/stats", [](RequestContext& c) {
      return json_response(Value{{"stats", c.param("jobid")}});
    });
    router_.add({"GET"}, "/treenode/", [](RequestContext& c) {
      return json_response(Value{{"path", c.query("path").value_or("<none>")}});
    });
    // Returns the parsed body, so a body that cannot be parsed shows up as the router's 400.
    router_.add({"POST", "PUT"}, "/echo", [](RequestContext& c) { return json_response(c.json()); });
    router_.add({"GET"}, "/boom", [](RequestContext&) -> HttpResponse { throw KeyError("no such key"); });
    router_.set_error_log([this](const std::string& line, const std::string& trace) {
      // Joins the log line and the trace with " | ", the form the error test compares.
      errors_.push_back(line + " | " + trace);
    });
  }

  HttpResponse get(const std::string& target, const std::string& method = "GET",
                   const std::string& body = "") {
    return router_.dispatch(HttpRequest{method, target, {}, body});
  }

  vclient::testing::TempDir tmp_;
  // Declared after tmp_, whose path it takes when built.
  Router router_;
  std::vector<std::string> errors_;
};

TEST_F(RouterTest, JobIdIsOneRawSegmentDecodedAfterSplitting) {
  struct Row {
    const char* target;
    const char* body;
  };
  // The path is split at raw slashes before decoding. So a%2Fstats stays one segment and reaches
  // the info route as "a/stats", while a%20b/stats has two and reaches the stats route.
  for (const Row& row : {Row{"/jobs/backup1", R"({"info":"backup1"})"},
                         Row{"/jobs/a%2Fstats", R"({"info":"a/stats"})"},
                         Row{"/jobs/a%20b/stats", R"({"stats":"a b"})"},
                         Row{"/jobs/x?path=/home", R"({"info":"x"})"}}) {
    SCOPED_TRACE(row.target);
    const HttpResponse r = get(row.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, row.body);
  }
  // An empty segment does not count as a job id.
  EXPECT_EQ(get("/jobs/").status, 404);
  EXPECT_EQ(get("/jobs/a/b/c").status, 404);
  // A broken escape is a bad request, not an unknown path.
  EXPECT_EQ(get("/jobs/%zz").status, 400);
}

TEST_F(RouterTest, PathWithoutTrailingSlashRedirectsPermanentlyKeepingTheQuery) {
  const HttpResponse r = get("/treenode?path=%2Fhome&x=1");
  EXPECT_EQ(r.status, 301);
  // The query is copied undecoded, so %2F is still escaped in the new address and gets decoded
  // when the handler reads it.
  EXPECT_EQ(r.header("Location"), "/treenode/?path=%2Fhome&x=1");
  EXPECT_EQ(get("/treenode").header("Location"), "/treenode/");
  EXPECT_EQ(get("/treenode/?path=%2Fhome").body, R"({"path":"/home"})");
}

TEST_F(RouterTest, MethodsOutsideTheRouteAre405AndHeadAndOptionsAreAnswered) {
  const HttpResponse wrong = get("/echo");
  EXPECT_EQ(wrong.status, 405);
  // OPTIONS is added to the route's own methods and the list is sorted. HEAD is absent here, since
  // it comes with GET.
  EXPECT_EQ(wrong.header("Allow"), "OPTIONS, POST, PUT");
  EXPECT_EQ(get("/jobs/x", "HEAD").status, 200);
  const HttpResponse options = get("/jobs/x", "OPTIONS");
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.header("Allow"), "GET, HEAD, OPTIONS");
  EXPECT_EQ(get("/nowhere", "OPTIONS").status, 404);
}

TEST_F(RouterTest, BodiesAreJsonWhateverTheirTypeAndOtherBodiesAre400) {
  // No Content-Type is sent, yet the body is read as JSON; the missing space in the answer shows
  // that it was parsed and written again.
  EXPECT_EQ(get("/echo", "POST", R"({"a": 1})").body, R"({"a":1})");
  for (const std::string body : {"", "{", "jobid=x"}) {
    SCOPED_TRACE(body);
    const HttpResponse r = get("/echo", "PUT", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_TRUE(Value::parse(r.body).contains("error"));
  }
}

TEST_F(RouterTest, BodiesNestedDeeperThanAThousandLevelsAre400) {
  // Wraps the inner text in depth pairs of brackets, so 2 gives "[[]]".
  const auto nested = [](std::size_t depth, const std::string& inside = "") {
    return std::string(depth, '[') + inside + std::string(depth, ']');
  };
  EXPECT_EQ(get("/echo", "POST", nested(1000)).status, 200);
  // Brackets inside texts are no nesting.
  EXPECT_EQ(get("/echo", "POST", nested(999, R"("[[{\"[")")).status, 200);
  // 1001 is the first depth refused; 300000 must end in the same answer and not exhaust the stack.
  for (const std::size_t depth : {std::size_t{1001}, std::size_t{300000}}) {
    SCOPED_TRACE(depth);
    const HttpResponse r = get("/echo", "POST", nested(depth));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Value::parse(r.body)["error"], "request: the body is nested deeper than 1000 levels");
  }
}

TEST_F(RouterTest, UncaughtErrorIs500AndOneExceptionRecordWithTheTrace) {
  const HttpResponse r = get("/boom?x=1");
  EXPECT_EQ(r.status, 500);
  // The exception's text goes to the error log and stays out of the answer. The logged path has no
  // query.
  EXPECT_EQ(r.body.find("no such key"), std::string::npos);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0], "Exception on /boom [GET] | vclient::KeyError: no such key");
}

TEST_F(RouterTest, StaticFilesAreServedFromTheFolderAndNeverFromOutside) {
  tmp_.write("static/app/main.js", "let a;");
  // Lies next to the static folder, so one step up from there would reach it.
  tmp_.write("secret.txt", "secret");
  const HttpResponse r = get("/static/app/main.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "let a;");
  EXPECT_EQ(r.content_type, "text/javascript; charset=utf-8");
  // Tries plain dots, escaped dots and escaped slashes, then a folder and the static root, which
  // are no files; all answer 404.
  for (const std::string target : {"/static/../secret.txt", "/static/%2e%2e/secret.txt",
                                   "/static/app%2F..%2F..%2Fsecret.txt", "/static/app", "/static/"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(get(target).status, 404);
  }
  EXPECT_EQ(get("/static/app/main.js", "POST").status, 405);
}

TEST_F(RouterTest, BeforeRequestRefusalSkipsTheRouteAndAfterHooksSeeEveryAnswer) {
  int ran = 0;
  router_.add({"GET"}, "/count", [&ran](RequestContext&) {
    ++ran;
    return json_response(Value{{"n", ran}});
  });
  router_.set_before_request([](const HttpRequest& r) -> std::optional<HttpResponse> {
    // Header names match in any case: the request below sends x-refuse.
    if (r.header("X-Refuse")) return error_response(403, "refused");
    return std::nullopt;
  });
  router_.add_after_request([](const HttpRequest&, HttpResponse& r) { r.set_header("X-Seen", "1"); });
  const HttpResponse refused = router_.dispatch(HttpRequest{"GET", "/count", {{"x-refuse", "1"}}, ""});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(refused.header("X-Seen"), "1");
  EXPECT_EQ(get("/count").header("X-Seen"), "1");
  // The hook also sees the 404 of a path without a route.
  EXPECT_EQ(get("/nowhere").header("X-Seen"), "1");
  // One run for two requests to /count, as the refused one never reached the handler.
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace vclient::server
