// The example's progress display: a thread that shows on stderr how a phase
// is getting on, and ends as soon as the phase does.
#ifndef ORNITH_EXAMPLES_PROGRESS_H
#define ORNITH_EXAMPLES_PROGRESS_H

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

// ProgressLine decides what the display of phase |name| prints: nothing for
// the first second, then the share of |total| bytes that |done| counts, or
// with no |done| the seconds so far. On a terminal that is one line
// rewritten in place and cleared at the end; otherwise a line per quarter
// (100 % is not shown), or per ten seconds.
class ProgressLine {
 public:
  ProgressLine(const char *name, bool terminal,
               const std::atomic<unsigned long> *done, unsigned long total)
      : name_(name), terminal_(terminal), done_(done), total_(total) {}

  // at returns the text to print |seconds| into the phase, or "" when there
  // is nothing new to show.
  std::string at(double seconds) {
    if (seconds < kQuietSeconds) return "";
    const long now = done_ ? static_cast<long>(100.0 * *done_ / total_)
                           : static_cast<long>(seconds);
    const long step = terminal_ ? 1 : done_ ? 25 : 10;
    if (now / step == shown_ / step || (done_ && now >= 100)) return "";
    shown_ = now;
    char text[64];
    std::snprintf(text, sizeof text, terminal_ ? "\r  %-9s %3ld%s" : "  %-9s %3ld%s\n",
                  name_, now, done_ ? "%" : " s");
    return text;
  }

  // end returns the text that ends the display: on a terminal, what clears
  // a line that was shown; otherwise "".
  std::string end() const {
    return terminal_ && shown_ >= 0 ? "\r" + std::string(24, ' ') + "\r" : "";
  }

 private:
  static constexpr double kQuietSeconds = 1.0;
  const char *name_;
  bool terminal_;
  const std::atomic<unsigned long> *done_;
  unsigned long total_;
  long shown_ = -1;
};

// ProgressDisplay is where and how often a Progress shows its line.
struct ProgressDisplay {
  std::FILE *out = stderr;
  bool terminal = isatty(STDERR_FILENO);
  std::chrono::steady_clock::duration tick = std::chrono::milliseconds(100);
};

// Progress runs a ProgressLine on its own thread, looking every tick, until
// stop() or its destruction. The constructor returns once the thread waits
// for its first tick, and stopping wakes it at once, so the display's start
// and end fall outside the work timed between them.
class Progress {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Progress(const char *name, const std::atomic<unsigned long> *done = nullptr,
                    unsigned long total = 0, ProgressDisplay display = ProgressDisplay())
      : thread_([=] { run(ProgressLine(name, display.terminal, done, total), display); }) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return started_; });
  }
  ~Progress() { stop(); }

  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  // stop ends the display (clearing its terminal line) and returns when the
  // thread has ended, without waiting for the next tick.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run(ProgressLine line, const ProgressDisplay &display) {
    std::unique_lock<std::mutex> lock(mutex_);
    started_ = true;
    wake_.notify_all();  // the constructor gets the lock once the wait below has it
    const auto start = Clock::now();
    while (!wake_.wait_for(lock, display.tick, [this] { return stop_; }))
      std::fputs(line.at(std::chrono::duration<double>(Clock::now() - start).count())
                     .c_str(),
                 display.out);
    std::fputs(line.end().c_str(), display.out);
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool started_ = false, stop_ = false;
  std::thread thread_;  // last: it starts once the members above exist
};

#endif
