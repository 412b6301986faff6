/*
 * Tests of the run's small building blocks, each on a runFixture in a fresh test folder. They
 * check which errors retryable treats as worth another try, that confirm reads exactly one line
 * per question, and how retry counts its tries. Retry should stop on success, after four tries, on
 * an error that isn't retryable, or when the context ends during its pause.
 */
#include "connector/tailnetadmin/setup.hpp"

#include <stdio.h>

#include <gtest/gtest.h>

#include "connector/tailnetadmin/policy_testing.hpp"
#include "internal/base/testdir.hpp"

namespace connector {
namespace {

using testing::apiError;
using testing::runFixture;

// Wrapping keeps an error's kind: a wrapped ValidationError stays final, and a wrapped 401 isn't
// retried. A plain error with no status, such as "connection refused", counts as a network failure
// and is retried; 412 is not.
TEST(Setup, Retryable) {
  const std::vector<std::pair<base::Error, bool>> cases = {
      {apiError(500), true},
      {apiError(503), true},
      {apiError(429), true},
      {apiError(408), true},
      {apiError(412), false},
      {apiError(404), false},
      {apiError(400), false},
      {tsapi::ValidationError{"bad", {}}.error(), false},
      {base::wrap("writing", tsapi::ValidationError{"bad", {}}.error()), false},
      {base::Error("connection refused"), true},
      {base::wrap("get", apiError(401)), false},
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(retryable(err), want) << err.message();
}

TEST(Setup, ConfirmWantsYes) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"yes\n", true}, {" YES \n", true}, {"Yes", true},   {"y\n", false},
      {"", false},     {"yes please\n", false}, {"\tyes\r\n", true},
  };
  for (const auto& [input, want] : cases) {
    base::TestDir dir;
    runFixture f(dir.path());
    // An empty input still opens a one-byte stream over the string's terminating NUL, so confirm
    // reads a line that isn't yes and answers false.
    FILE* in = ::fmemopen(const_cast<char*>(input.data()), input.size() + (input.empty() ? 1 : 0), "r");
    f.run.in = in;
    EXPECT_EQ(f.run.confirm("Type yes to apply this change: "), want) << input;
    // The prompt is printed exactly as given, with no newline of its own, whatever the answer.
    EXPECT_EQ(f.printed, "Type yes to apply this change: ");
    ::fclose(in);
  }
  // One line per question.
  base::TestDir dir;
  runFixture f(dir.path());
  // The first confirm must consume only "no\n", so the second one reads "yes".
  std::string two = "no\nyes\n";
  FILE* in = ::fmemopen(two.data(), two.size(), "r");
  f.run.in = in;
  EXPECT_FALSE(f.run.confirm("? "));
  EXPECT_TRUE(f.run.confirm("? "));
  ::fclose(in);
}

TEST(Setup, RetryStopsAtSuccessFourTriesOrAFinalError) {
  base::TestDir dir;
  runFixture f(dir.path());
  f.api->body = "p";
  // Three 502s and then the body: four gets, the last one succeeding.
  for (int i = 0; i < 3; i++) f.api->getFaults.push_back(apiError(502));
  auto live = f.run.livePolicy(base::Context::background());
  ASSERT_TRUE(live);
  EXPECT_EQ(f.api->gets, 4);

  f.api->gets = 0;
  // Five faults queued but only four tries, so the fourth "reset" is the error returned.
  for (int i = 0; i < 5; i++) f.api->getFaults.push_back(base::Error("reset"));
  EXPECT_EQ(f.run.livePolicy(base::Context::background()).error().message(), "reset");
  EXPECT_EQ(f.api->gets, 4);

  f.api->gets = 0;
  // A 403 isn't retryable, so one get and no pause.
  f.api->getFaults = {apiError(403)};
  EXPECT_FALSE(f.run.livePolicy(base::Context::background()));
  EXPECT_EQ(f.api->gets, 1);

  // A context that ends during the pause gives the last error at once.
  f.api->gets = 0;
  // With a pause of an hour and a 20 ms context, the wait before the second try is cut short, so
  // the first 500 comes back rather than a deadline error.
  f.api->getFaults = {apiError(500), apiError(500)};
  f.run.poll = std::chrono::hours(1);
  auto ctx = base::Context::background().withTimeout(std::chrono::milliseconds(20));
  EXPECT_EQ(f.run.livePolicy(ctx).error().message(), apiError(500).message());
  EXPECT_EQ(f.api->gets, 1);
}

}  // namespace
}  // namespace connector
