/*
 * Checks which settings ask for the machine to be switched off, and what the step does when a run
 * ends. The first part feeds a table of JSON values to shutdown_requested(). The second drives the
 * step against the fixture's fake system services and inspects the command recorded in
 * os_->starts, once for each platform.
 */
#include "vclient/runner/step/shutdownStep.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/logCapture.hpp"
#include "vclient/runner/runContext.hpp"
#include "vclient/runner/runnerTestSupport.hpp"

namespace vclient::step {
namespace {

struct SettingCase {
  // Becomes part of the generated test name, so it must be unique in the table and hold only
  // letters, digits or underscores.
  const char* name;
  Value setting;
  bool shutdown;
};

class ShutdownRequestedTest : public ::testing::TestWithParam<SettingCase> {};

TEST_P(ShutdownRequestedTest, OnlyTrueSettingsSwitchTheMachineOff) {
  EXPECT_EQ(shutdown_requested(GetParam().setting), GetParam().shutdown);
}

// Numbers count as true when they are not zero, so 0.5 does. Texts count only if they are one of
// the accepted words, in upper or lower case; "please" is false, and so is a list even when it has
// elements.
INSTANTIATE_TEST_SUITE_P(
    Table, ShutdownRequestedTest,
    ::testing::Values(SettingCase{"True", true, true}, SettingCase{"False", false, false},
                      SettingCase{"Null", Value(), false}, SettingCase{"One", 1, true},
                      SettingCase{"Zero", 0, false}, SettingCase{"Real", 0.5, true},
                      SettingCase{"RealZero", 0.0, false}, SettingCase{"TextOne", "1", true},
                      SettingCase{"TextZero", "0", false},
                      SettingCase{"TextTrueAnyCase", "TRUE", true},
                      SettingCase{"TextFalse", "false", false}, SettingCase{"TextYes", "Yes", true},
                      SettingCase{"TextOn", "on", true}, SettingCase{"TextNo", "no", false},
                      SettingCase{"TextOff", "off", false}, SettingCase{"EmptyText", "", false},
                      SettingCase{"OtherText", "please", false},
                      SettingCase{"List", Value::array({1}), false}),
    [](const auto& info) { return std::string(info.param.name); });

class ShutdownStepTest : public testing::RunnerFixture {
 protected:
  // TEST_F builds its fixture without arguments, so another platform needs a derived class that
  // passes it on.
  explicit ShutdownStepTest(const std::string& platform = "linux") : RunnerFixture(platform) {}
  RunContext context_;
};

TEST_F(ShutdownStepTest, EndOfRunLogsAndRunsTheShutdownCommand) {
  ShutdownStep step;
  VelmFileInfo item("File", small_file_.string());
  EXPECT_EQ(step.on_file(item, context_), CONTINUE);
  // Nothing may start while items are still being processed; the command belongs to on_end().
  EXPECT_TRUE(os_->starts.empty());
  testing::LogCapture logs;
  step.on_end(context_);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"WARNING Shutdown: Shutting down computer"});
  ASSERT_EQ(os_->starts.size(), 1u);
  EXPECT_EQ(os_->starts[0].argv, (std::vector<std::string>{"shutdown", "-h", "now"}));
  EXPECT_TRUE(os_->starts[0].waited);
}

class ShutdownStepWindowsTest : public ShutdownStepTest {
 protected:
  ShutdownStepWindowsTest() : ShutdownStepTest("win32") {}
};

TEST_F(ShutdownStepWindowsTest, WindowsUsesItsOwnShutdownArguments) {
  ShutdownStep step;
  step.on_end(context_);
  ASSERT_EQ(os_->starts.size(), 1u);
  EXPECT_EQ(os_->starts[0].argv, (std::vector<std::string>{"shutdown", "-s", "-t", "0"}));
}

TEST_F(ShutdownStepTest, AFailingShutdownCommandEndsTheStepNormally) {
  // Simulates a command that cannot be found. The step must swallow the error, so that the end of
  // the run is not disturbed by it.
  os_->start_errno = ENOENT;
  ShutdownStep step;
  EXPECT_NO_THROW(step.on_end(context_));
}

}  // namespace
}  // namespace vclient::step
