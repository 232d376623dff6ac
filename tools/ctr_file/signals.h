// ctr_file's signals and standard descriptors: descriptors 0 to 2 closed
// at start, and the terminating signals, which remove a partial output and
// end the process by the signal.
#ifndef ORNITH_TOOLS_CTR_FILE_SIGNALS_H
#define ORNITH_TOOLS_CTR_FILE_SIGNALS_H

#include <mutex>
#include <string>

namespace ctr_file {

// Which of descriptors 0, 1 and 2 were closed at start. Each is then opened
// on /dev/null, so that none of the program's own files lands there; the
// stream itself is refused where it is needed.
extern bool g_closed_at_start[3];

// hold_standard_descriptors fills the closed ones; false if it cannot.
bool hold_standard_descriptors();

// need_stream throws Failure unless descriptor |fd| (0 to 2) was open at
// start.
void need_stream(int fd, const std::string &what);

// What the signal thread removes before the process ends: the temporary
// output's name in its directory, while it has one. Whoever creates,
// renames or removes that name holds the lock, so the name and the file
// never part.
struct Partial {
  std::mutex lock;
  int dir = -1;
  std::string name;  // "" while there is no name to remove
};
// Never destroyed: the signal thread may use it while the process exits.
extern Partial &g_partial;

// handle_signals blocks the terminating signals that are not ignored (one
// ignored at start stays ignored) in this thread, and so in every thread
// started after it, and starts the thread that takes them: it removes the
// partial output and ends the process by the signal. Called first thing,
// while the process has one thread; throws Failure if it cannot.
void handle_signals();

// die_by_pending_signal: a write's SIGPIPE or SIGXFSZ is sent to the thread
// that wrote, where it waits blocked; after cleaning up the program ends
// by it as its default would have. Returns if none is pending.
void die_by_pending_signal();

}  // namespace ctr_file

#endif  // ORNITH_TOOLS_CTR_FILE_SIGNALS_H
