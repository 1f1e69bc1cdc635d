/*
 * Checks how the client reads its server address and registration state from a job's `params`, and
 * how it builds its version banner. The config tests share a fixture that edits the configuration
 * tree in memory and then passes the manager to `get_server` or `is_registered`. The banner tests
 * need no fixture and compare exact text.
 */
#include "vclient/velm.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "testsupport/tempDir.hpp"
#include "vclient/config/configManager.hpp"
#include "vclient/version.hpp"

namespace vclient {
namespace {

class VelmConfigTest : public ::testing::Test {
 protected:
  VelmConfigTest() : cm_("backup1", (dir_ / "velm.conf").string(), dir_.str()) {}

  // Replaces the job's `params` (null: removes it).
  void params(const Value& p) {
    // A null value erases the key instead of storing null, so the "no params" case exercises an
    // absent key.
    if (p.is_null()) {
      cm_.get_root_section()["backup1"].erase("params");
    } else {
      cm_.get_root_section()["backup1"]["params"] = p;
    }
  }

  // Must stay declared before `cm_`: members are initialised in declaration order, and the
  // constructor builds `cm_` from this directory's path.
  testing::TempDir dir_;
  ConfigManager cm_;
};

TEST_F(VelmConfigTest, ServerComesFromServerElseServers) {
  const struct {
    const char* name;
    Value params;
    Value expected;
  } rows[] = {
      {"new section", Value::parse(R"({"server": null, "clientid": null, "clientkey": null})"), nullptr},
      {"server wins", Value::parse(R"({"server": "s0", "servers": ["s1", "s2"]})"), "s0"},
      {"first of the list", Value::parse(R"({"server": null, "servers": ["s1", "s2"]})"), "s1"},
      {"one address as text", Value::parse(R"({"server": null, "servers": "s3"})"), "s3"},
      {"empty server falls back", Value::parse(R"({"server": "", "servers": ["s4"]})"), "s4"},
      {"empty list", Value::parse(R"({"servers": []})"), nullptr},
      {"empty first entry", Value::parse(R"({"servers": [""]})"), nullptr},
      {"no params", nullptr, nullptr},
  };
  // Each row replaces the whole `params` map, so nothing carries over from the row before.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    params(row.params);
    EXPECT_EQ(get_server(cm_), row.expected);
  }
}

TEST_F(VelmConfigTest, RegistrationNeedsBothClientIdAndKey) {
  const struct {
    const char* name;
    Value params;
    bool expected;
  } rows[] = {
      {"new section", Value::parse(R"({"server": null, "clientid": null, "clientkey": null})"), false},
      {"both set", Value::parse(R"({"clientid": "id", "clientkey": "key"})"), true},
      {"empty key", Value::parse(R"({"clientid": "id", "clientkey": ""})"), false},
      {"key missing", Value::parse(R"({"clientid": "id"})"), false},
      {"zero id", Value::parse(R"({"clientid": 0, "clientkey": "key"})"), false},
  };
  // Empty text and the number 0 count as unset, just like null or a missing key.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    params(row.params);
    EXPECT_EQ(is_registered(cm_), row.expected);
  }
}

TEST_F(VelmConfigTest, SectionWithoutParamsIsNotFoundForRegistration) {
  params(nullptr);
  try {
    (void)is_registered(cm_);
    // Returns from the test at once, so the checks after the try block run only if the exception
    // was thrown.
    FAIL() << "no error";
  } catch (const ConfigNotFound& e) {
    EXPECT_EQ(std::string(e.what()), "params missing in " + cm_.filename);
  }
  // With no section for the job at all, the two functions differ: registration throws, while the
  // server lookup yields null.
  cm_.set_job("absent");
  EXPECT_THROW((void)is_registered(cm_), ConfigNotFound);
  EXPECT_TRUE(get_server(cm_).is_null());
}

TEST_F(VelmConfigTest, ParamsThatIsNotAMapIsATypeError) {
  params("text");
  EXPECT_THROW((void)get_server(cm_), TypeError);
  EXPECT_THROW((void)is_registered(cm_), TypeError);
}

TEST(VersionBanner, HasTwoBlanksBeforeTheVersionAndNoBlankInThePlatform) {
  const std::string banner = get_full_version();
  EXPECT_TRUE(banner.starts_with("Vclient  4.0.15440 (")) << banner;
  EXPECT_TRUE(banner.ends_with(")")) << banner;
  // The prefix checked above is 20 characters long, and the closing parenthesis makes 21, leaving
  // just the platform text.
  const std::string inside = banner.substr(20, banner.size() - 21);
  EXPECT_EQ(inside.find(' '), std::string::npos) << banner;
  EXPECT_FALSE(inside.empty());
}

// The two platform parts are joined with no separator, so "64bit" and "x86 64" meet as
// "64bitx86_64".
TEST(VersionBanner, BlanksInThePlatformPartsBecomeUnderscores) {
  EXPECT_EQ(version_banner(VERSION, "Some OS-1.0-x86_64-64bit", "x86 64"),
            "Vclient  4.0.15440 (Some_OS-1.0-x86_64-64bitx86_64)");
}

}  // namespace
}  // namespace vclient
