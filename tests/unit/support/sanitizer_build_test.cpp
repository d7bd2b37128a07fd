// A sanitizer build stops each of its programs at the first report with one exit code, and the
// test support turns that exit code of a child process into a failure of the running test.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace orlane::test {
namespace {

void RunUntilEnded(const std::string& command) {
  ChildProcess child({"sh", "-c", command});
  while (child.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(SanitizerBuild, ChildStoppedAtAReportFailsTheTestOtherExitsDoNot) {
  if (kSanitizerExitCode == 0) GTEST_SKIP() << "not a sanitizer build";
  EXPECT_NONFATAL_FAILURE(RunUntilEnded("exit " + std::to_string(kSanitizerExitCode)), "stopped at a sanitizer report");
  RunUntilEnded("exit 1");
  ChildProcess stopped({"sleep", "30"});
  stopped.Stop();
}

#if defined(__SANITIZE_ADDRESS__)
void OverflowHeapBlock() {
  std::vector<int> block(1);
  volatile int* data = block.data();
  data[1] = 1;
}

void OverflowSignedInt() {
  volatile int largest = INT_MAX;
  volatile int sum = largest + 1;
  (void)sum;
}

TEST(SanitizerBuildDeathTest, FirstReportEndsTheProgramWithTheSanitizerExitCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(OverflowHeapBlock(), testing::ExitedWithCode(kSanitizerExitCode), "heap-buffer-overflow");
  EXPECT_EXIT(OverflowSignedInt(), testing::ExitedWithCode(kSanitizerExitCode), "signed integer overflow");
}
#elif defined(__SANITIZE_THREAD__)
int RaceOnInt() {
  int shared = 0;
  std::thread first([&] { shared = 1; });
  std::thread second([&] { shared = 2; });
  first.join();
  second.join();
  return shared;
}

TEST(SanitizerBuildDeathTest, FirstReportEndsTheProgramWithTheSanitizerExitCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RaceOnInt(), testing::ExitedWithCode(kSanitizerExitCode), "data race");
}
#endif

}  // namespace
}  // namespace orlane::test
