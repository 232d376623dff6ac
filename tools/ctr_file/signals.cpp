// ctr_file's signals and standard descriptors (signals.h).
#include "signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "common.h"

namespace ctr_file {

bool g_closed_at_start[3];
Partial &g_partial = *new Partial;

namespace {

// The terminating signals a careful tool cleans up after (the set GNU sort
// handles).
constexpr int kCleanupSignals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGPIPE,
                                   SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};

sigset_t g_handled;  // the signals of kCleanupSignals not ignored at start

const char *stream_name(int fd) {
  return fd == 0 ? "standard input" : fd == 1 ? "standard output" : "standard error";
}

// die_by ends the process by |sig| from the calling thread, which must hold
// g_partial.lock (so that no new name appears).
[[noreturn]] void die_by(int sig) {
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  _exit(128 + sig);  // a signal whose default is not to end the process
}

// remove_partial_and_die: the signal thread's work once a signal arrived.
[[noreturn]] void remove_partial_and_die(int sig) {
  g_partial.lock.lock();
  if (!g_partial.name.empty()) unlinkat(g_partial.dir, g_partial.name.c_str(), 0);
  die_by(sig);
}

}  // namespace

bool hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    g_closed_at_start[fd] = true;
    // The lowest free descriptor: this one, as the lower ones are open.
    const int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got != fd) {
      if (got >= 0) close(got);
      return false;
    }
  }
  return true;
}

void need_stream(int fd, const std::string &what) {
  if (fd >= 0 && fd <= 2 && g_closed_at_start[fd])
    throw Failure(what + ": " + stream_name(fd) + " was closed at start");
}

void handle_signals() {
  sigemptyset(&g_handled);
  for (int sig : kCleanupSignals) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0) throw Failure("cannot look at a signal: " + errno_text());
    if (old.sa_handler != SIG_IGN) sigaddset(&g_handled, sig);
  }
  if (int e = pthread_sigmask(SIG_BLOCK, &g_handled, nullptr)) throw Failure("cannot block signals: " + errno_text(e));
  std::thread([] {
    int sig = 0;
    while (sigwait(&g_handled, &sig) != 0) {
    }
    remove_partial_and_die(sig);
  }).detach();
}

void die_by_pending_signal() {
  sigset_t pending;
  if (sigpending(&pending) != 0) return;
  for (int sig : {SIGPIPE, SIGXFSZ})
    if (sigismember(&g_handled, sig) && sigismember(&pending, sig)) {
      g_partial.lock.lock();
      die_by(sig);
    }
}

}  // namespace ctr_file
