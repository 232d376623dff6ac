// The example's progress display: what it prints at given times and shares,
// and that ending it does not wait for its next look.
#include "progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

// A step of a phase: at |seconds|, with |percent| of 100 bytes done, the
// display prints |text|.
struct Step {
  double seconds;
  unsigned long percent;
  const char *text;
};

void expect_steps(ProgressLine &line, std::atomic<unsigned long> *done,
                  std::initializer_list<Step> steps) {
  for (const Step &s : steps) {
    if (done) *done = s.percent;
    EXPECT_EQ(line.at(s.seconds), s.text) << "at " << s.seconds << " s, " << s.percent << " %";
  }
}

TEST(ProgressLine, QuarterLinesWhenNotATerminal) {
  std::atomic<unsigned long> done{0};
  ProgressLine line("check", false, &done, 100);
  expect_steps(line, &done,
               {{0.9, 30, ""},  // quiet for the first second
                {1.0, 30, "  check      30%\n"},
                {1.1, 49, ""},
                {1.2, 50, "  check      50%\n"},
                {1.3, 100, ""}});  // the end is not shown
  EXPECT_EQ(line.end(), "");
}

TEST(ProgressLine, OneLineRewrittenOnATerminal) {
  std::atomic<unsigned long> done{0};
  ProgressLine line("prepare", true, &done, 100);
  EXPECT_EQ(line.end(), "") << "nothing shown, nothing to clear";
  expect_steps(line, &done,
               {{1.0, 5, "\r  prepare     5%"}, {1.1, 5, ""}, {1.2, 6, "\r  prepare     6%"}});
  EXPECT_EQ(line.end(), "\r" + std::string(24, ' ') + "\r");
}

TEST(ProgressLine, SecondsWithoutAShare) {
  ProgressLine plain("upload", false, nullptr, 0), terminal("upload", true, nullptr, 0);
  expect_steps(plain, nullptr, {{1.5, 0, ""}, {10.2, 0, "  upload     10 s\n"}, {19.9, 0, ""}});
  expect_steps(terminal, nullptr,
               {{0.5, 0, ""}, {1.5, 0, "\r  upload      1 s"}, {2.0, 0, "\r  upload      2 s"}});
}

// With a tick of an hour, the display, which waits for its first tick once
// constructed, would look first an hour from now: a stop that waited for it
// would not return within the test's time limit.
TEST(Progress, StopDoesNotWaitForTheTick) {
  std::FILE *out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  {
    ProgressDisplay display;
    display.out = out;
    display.terminal = true;
    display.tick = std::chrono::hours(1);
    Progress progress("encrypt", nullptr, 0, display);
    progress.stop();
    progress.stop();  // a second stop (and the destructor's) does nothing
  }
  EXPECT_EQ(std::ftell(out), 0) << "a phase that ends at once shows nothing";
  std::fclose(out);
}

}  // namespace
