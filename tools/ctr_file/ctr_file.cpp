// Encrypts or decrypts a file of any size with AES-CTR on the GPU, with the
// output of `openssl enc -aes-N-ctr -K KEY -iv IV`:
//
//   ctr_file -K KEY -iv IV [-in FILE] [-out FILE] [--device-memory SIZE]
//
// The data stays on the host and moves through the device in pieces
// (CtrPipeline, pipeline/ctr_pipeline.h). Device memory bounds the piece
// size, never the file size. --help tells more. What a careful command-line
// tool owes its user's files and keys:
// - outputs as the shell means them: a regular file is replaced atomically
//   (complete, or the earlier file untouched) keeping its mode, owner and
//   group, and through a symbolic link its target is; anything else (a
//   device, a FIFO, a socket, /dev/stdout, /proc/self/fd/N, >(...)) is
//   opened and written in place, never replaced or removed;
// - keys off the command line (file:, fd:, env:), a hex key blanked from
//   argv at once, key bytes wiped when done;
// - signals: one ignored at start stays ignored; the terminating ones remove
//   the partial file, keep an earlier output and end the process by the
//   signal;
// - descriptors: closed standard streams at start are handled, every
//   descriptor is closed once.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ctr_pipeline.h"
#include "progress.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kStreams = CtrPipeline::kStreams;
constexpr size_t kMaxPiece = CtrPipeline::kMaxPiece;
constexpr size_t kBlock = 16;
// The longest key or counter text a file:, fd: or env: source may give.
constexpr size_t kMaxSecretText = 1024;
// Symbolic links followed to find the output, as the kernel's own limit.
constexpr int kMaxLinks = 40;
// Tries at a temporary name that is not taken.
constexpr int kNameTries = 100;

// The one failure type: its message is printed, and it exits with 1.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string errno_text(int e = errno) { return std::strerror(e); }
std::string quoted(const std::string &s) { return "'" + s + "'"; }

// ---- secrets ---------------------------------------------------------------

// Secret: up to kMaxSecretText bytes in storage of its own, wiped when it
// goes; never copied, so no copy is left unwiped.
class Secret {
 public:
  Secret() = default;
  ~Secret() { OPENSSL_cleanse(bytes_, sizeof bytes_); }
  Secret(const Secret &) = delete;
  Secret &operator=(const Secret &) = delete;

  const unsigned char *data() const { return bytes_; }
  size_t size() const { return size_; }
  bool push(unsigned char c) {
    if (size_ == sizeof bytes_) return false;
    bytes_[size_++] = c;
    return true;
  }
  void pop() { bytes_[--size_] = 0; }
  void clear() {
    OPENSSL_cleanse(bytes_, sizeof bytes_);
    size_ = 0;
  }

 private:
  unsigned char bytes_[kMaxSecretText];
  size_t size_ = 0;
};

// ---- the standard descriptors ---------------------------------------------

// Which of descriptors 0, 1 and 2 were closed at start. Each is then opened
// on /dev/null, so that none of the program's own files lands there; the
// stream itself is refused where it is needed.
bool g_closed_at_start[3];

// hold_standard_descriptors fills the closed ones; false if it cannot.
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

const char *stream_name(int fd) {
  return fd == 0 ? "standard input" : fd == 1 ? "standard output" : "standard error";
}

// need_stream throws unless descriptor |fd| (0 to 2) was open at start.
void need_stream(int fd, const std::string &what) {
  if (fd >= 0 && fd <= 2 && g_closed_at_start[fd])
    throw Failure(what + ": " + stream_name(fd) + " was closed at start");
}

// Fd: a descriptor that is closed once, by its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // close closes it now and returns close's result (errno set on failure).
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 ? 0 : ::close(fd);
  }

 private:
  int fd_ = -1;
};

// ---- signals ---------------------------------------------------------------

// The terminating signals a careful tool cleans up after (the set GNU sort
// handles).
constexpr int kCleanupSignals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGPIPE,
                                   SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};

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
Partial &g_partial = *new Partial;
sigset_t g_handled;  // the signals of kCleanupSignals not ignored at start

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

// handle_signals blocks the signals of kCleanupSignals that are not ignored
// (one ignored at start stays ignored) in this thread, and so in every
// thread started after it, and starts the thread that takes them: it
// removes the partial output and ends the process by the signal. Called
// first thing, while the process has one thread.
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

// die_by_pending_signal: a write's SIGPIPE or SIGXFSZ is sent to the thread
// that wrote, where it waits blocked; after cleaning up the program ends
// by it as its default would have.
void die_by_pending_signal() {
  sigset_t pending;
  if (sigpending(&pending) != 0) return;
  for (int sig : {SIGPIPE, SIGXFSZ})
    if (sigismember(&g_handled, sig) && sigismember(&pending, sig)) {
      g_partial.lock.lock();
      die_by(sig);
    }
}

// ---- arguments -------------------------------------------------------------

struct Options {
  Secret key, iv;
  Secret key_text;  // the last hex -K, taken from argv at start
  std::string in = "-", out = "-";
  size_t device_memory = 0;  // 0: a share of the free device memory
};

void usage(std::FILE *to) {
  std::fprintf(to,
               "usage: ctr_file -K KEY -iv IV [-in FILE] [-out FILE] [-e|-d]\n"
               "                [--device-memory SIZE]\n"
               "       ctr_file --help\n");
}

void help() {
  usage(stdout);
  std::printf(
      "\n"
      "Encrypts (or decrypts: in counter mode they are the same) FILE, or\n"
      "standard input, with AES-CTR on the GPU through libornith, writing\n"
      "exactly what `openssl enc -aes-N-ctr -K HEX -iv HEX` writes.\n"
      "\n"
      "  -K KEY     the key: 32, 48 or 64 hex digits (AES-128, -192, -256),\n"
      "             given as HEX, or read from the first line of file:PATH,\n"
      "             of descriptor fd:N, or from the environment variable\n"
      "             env:VAR, as openssl's -pass takes them. A HEX key is\n"
      "             blanked from the command line at start, but other users\n"
      "             can see it there (ps, /proc) until then: prefer the others\n"
      "  -iv IV     the initial counter block: 32 hex digits, incremented as\n"
      "             one 128-bit big-endian number, as OpenSSL does; the same\n"
      "             forms as -K\n"
      "  -in FILE   input; standard input if absent or -\n"
      "  -out FILE  output; standard output if absent or -. A regular file\n"
      "             (new, or reached through symbolic links) is written under\n"
      "             a temporary name beside it and renamed when complete,\n"
      "             keeping an earlier file's mode, owner and group as far as\n"
      "             the process may set them; on any failure or signal the\n"
      "             earlier file stays as it was. A file with other hard links\n"
      "             is split from them: they keep the earlier contents.\n"
      "             Anything else (a device, FIFO, socket, /dev/stdout,\n"
      "             /dev/fd/N) is written in place\n"
      "  -e, -d     accepted for openssl's sake; both do the same\n"
      "  --device-memory SIZE\n"
      "             the most device memory to use for the pieces: MiB, or a\n"
      "             number with K, M or G (KiB, MiB, GiB); default: half the\n"
      "             free device memory, at most %u x %zu MiB\n"
      "\n"
      "The data moves through %u streams, each with a pinned host buffer and\n"
      "a device buffer of one piece. On a terminal stderr shows the progress;\n"
      "the last line on stderr gives the bytes, the time from the first read\n"
      "to the output's completion, and the throughput in GB/s (10^9 bytes).\n"
      "SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGVTALRM, SIGPROF,\n"
      "SIGXCPU and SIGXFSZ remove a partial output and end the program by the\n"
      "signal; one ignored at start stays ignored.\n"
      "Exit status: 0 done, 1 an input, output or GPU failure, 2 an invalid\n"
      "argument.\n",
      kStreams, kMaxPiece >> 20, kStreams);
}

int bad_argument(const std::string &why) {
  std::fprintf(stderr, "ctr_file: %s\n", why.c_str());
  usage(stderr);
  return 2;
}

bool starts_with(const char *s, const char *prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// A key or counter argument that names where the hex is, not the hex.
bool names_a_source(const char *value) {
  return starts_with(value, "file:") || starts_with(value, "fd:") || starts_with(value, "env:");
}

bool takes_value(const std::string &a) {
  return a == "-K" || a == "-iv" || a == "-in" || a == "-out" || a == "--device-memory";
}

// take_hex_keys copies every hex -K value out of argv (the last one into
// |key|) and blanks it there with zeros, as openssl enc does, before
// anything else runs.
void take_hex_keys(int argc, char **argv, Secret *key) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (!takes_value(argv[i])) continue;
    char *value = argv[++i];
    if (std::strcmp(argv[i - 1], "-K") != 0 || names_a_source(value)) continue;
    key->clear();
    for (char *c = value; *c; ++c)
      if (!key->push(static_cast<unsigned char>(*c))) break;
    OPENSSL_cleanse(value, std::strlen(value));
  }
}

// read_line reads from |fd| one byte at a time up to a newline (not taken)
// or the end, into |text|; a descriptor shared with other readers loses
// nothing past the line.
void read_line(int fd, Secret *text, const std::string &from) {
  for (;;) {
    unsigned char c;
    const ssize_t r = read(fd, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw Failure("cannot read " + from + ": " + errno_text());
    if (r == 0 || c == '\n') break;
    if (!text->push(c)) throw Failure("the first line of " + from + " is too long");
  }
  if (text->size() > 0 && text->data()[text->size() - 1] == '\r') text->pop();
}

// parse_descriptor reads N of fd:N, a decimal number, strictly.
bool parse_descriptor(const char *digits, int *fd) {
  if (*digits == 0 || std::strspn(digits, "0123456789") != std::strlen(digits)) return false;
  errno = 0;
  const unsigned long n = std::strtoul(digits, nullptr, 10);
  if (errno != 0 || n > INT_MAX) return false;
  *fd = static_cast<int>(n);
  return true;
}

// source_text fills |text| from |value| of option |option|: the hex itself,
// or what file:PATH, fd:N or env:VAR give. Returns "" or why it is not an
// argument (exit 2); throws Failure when a source cannot be read (exit 1).
std::string source_text(const std::string &option, const char *value, Secret *text) {
  text->clear();
  if ((starts_with(value, "file:") && value[5] == 0) || (starts_with(value, "env:") && value[4] == 0))
    return option + " " + value + " needs a name after the colon";
  if (starts_with(value, "file:")) {
    const std::string path = value + 5;
    const std::string from = "file " + quoted(path) + " (" + option + ")";
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) throw Failure("cannot open " + from + ": " + errno_text());
    read_line(fd.get(), text, from);
    if (fd.close() != 0) throw Failure("cannot read " + from + ": " + errno_text());
  } else if (starts_with(value, "fd:")) {
    int fd = -1;
    if (!parse_descriptor(value + 3, &fd)) return option + " fd:N needs a descriptor number";
    const std::string from = "descriptor " + std::to_string(fd) + " (" + option + ")";
    need_stream(fd, "cannot read " + from);
    read_line(fd, text, from);
  } else if (starts_with(value, "env:")) {
    const char *var = std::getenv(value + 4);
    if (var == nullptr) throw Failure(option + ": the environment variable " + quoted(value + 4) + " is not set");
    for (const char *c = var; *c; ++c)
      if (!text->push(static_cast<unsigned char>(*c)))
        throw Failure(option + ": the environment variable " + quoted(value + 4) + " is too long");
  } else {
    for (const char *c = value; *c; ++c)
      if (!text->push(static_cast<unsigned char>(*c))) return option + " is too long";
  }
  return "";
}

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// parse_hex decodes |text| (pairs of hex digits, nothing else) into |out|.
bool parse_hex(const Secret &text, Secret *out) {
  out->clear();
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text.data()[i]), lo = hex_digit(text.data()[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push(static_cast<unsigned char>(hi << 4 | lo));
  }
  return true;
}

// parse_size reads --device-memory: digits, then nothing (MiB) or one of K,
// M, G; at least 1 and within size_t.
bool parse_size(const std::string &v, size_t *bytes) {
  const size_t digits = std::strspn(v.c_str(), "0123456789");
  if (digits == 0 || digits + 1 < v.size()) return false;
  unsigned shift = 20;
  if (digits < v.size()) {
    const char unit = v[digits];
    shift = unit == 'K' || unit == 'k' ? 10 : unit == 'M' ? 20 : unit == 'G' ? 30 : 99;
    if (shift == 99) return false;
  }
  errno = 0;
  const unsigned long long n = std::strtoull(v.substr(0, digits).c_str(), nullptr, 10);
  if (errno != 0 || n == 0 || n > (SIZE_MAX >> shift)) return false;
  *bytes = static_cast<size_t>(n) << shift;
  return true;
}

// parse_args fills |o| (its key already taken from argv); returns -1 to go
// on, else the exit status.
int parse_args(int argc, char **argv, Options *o) {
  bool have_key = false, have_iv = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      need_stream(1, "cannot write the help");
      help();
      if (std::fflush(stdout) != 0 || std::ferror(stdout))
        throw Failure("cannot write standard output: " + errno_text());
      return 0;
    }
    if (a == "-e" || a == "-d") continue;
    if (!takes_value(a)) return bad_argument("unknown argument '" + a + "'");
    if (i + 1 >= argc) return bad_argument(a + " needs a value");
    const char *v = argv[++i];
    if (a == "-K" || a == "-iv") {
      const bool key = a == "-K";
      Secret text;
      Secret &into = key ? o->key : o->iv;
      if (key && !names_a_source(v)) {
        // Taken from argv at start, which holds only zeros now.
        for (size_t k = 0; k < o->key_text.size(); ++k) text.push(o->key_text.data()[k]);
      } else {
        const std::string why = source_text(a, v, &text);
        if (!why.empty()) return bad_argument(why);
      }
      if (!parse_hex(text, &into) ||
          (key ? into.size() != 16 && into.size() != 24 && into.size() != 32 : into.size() != kBlock))
        return bad_argument(key ? "-K needs 32, 48 or 64 hex digits" : "-iv needs 32 hex digits");
      (key ? have_key : have_iv) = true;
    } else if (a == "-in") {
      o->in = v;
    } else if (a == "-out") {
      o->out = v;
    } else if (!parse_size(v, &o->device_memory)) {
      return bad_argument("--device-memory needs a whole number of MiB, or of K, M or G, at least 1");
    }
  }
  o->key_text.clear();
  if (!have_key) return bad_argument("-K is required");
  if (!have_iv) return bad_argument("-iv is required");
  return -1;
}

// ---- files -----------------------------------------------------------------

std::string dir_of(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}
std::string base_of(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// descriptor_link: |path| is a descriptor link (/proc/self/fd/N,
// /dev/fd/N, /proc/PID/fd/N, ...): its N, else -1. *other: it is another
// process's.
int descriptor_link(const std::string &path, bool *other) {
  const std::string base = base_of(path);
  if (base.empty() || std::strspn(base.c_str(), "0123456789") != base.size() || base.size() > 9) return -1;
  char dir[PATH_MAX];
  if (!realpath(dir_of(path).c_str(), dir)) return -1;
  const std::string self = "/proc/" + std::to_string(getpid());
  const std::string d = dir;
  *other = false;
  if (d == self + "/fd" || d == self + "/task/" + std::to_string(getpid()) + "/fd") return std::stoi(base);
  // /proc/PID/fd or /proc/PID/task/TID/fd of another process
  if (d.compare(0, 6, "/proc/") == 0 && d.size() > 3 && d.compare(d.size() - 3, 3, "/fd") == 0) {
    *other = true;
    return std::stoi(base);
  }
  return -1;
}

// own_descriptor: the descriptor N of this process that |path| names,
// through symbolic links (/dev/stdin, /dev/fd/N, /proc/self/fd/N), or -1.
int own_descriptor(std::string path) {
  for (int links = 0; links <= kMaxLinks; ++links) {
    bool other = false;
    const int fd = descriptor_link(path, &other);
    if (fd >= 0) return other ? -1 : fd;
    char target[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) == sizeof target) return -1;
    const std::string to(target, static_cast<size_t>(n));
    path = to[0] == '/' ? to : dir_of(path) + "/" + to;
  }
  return -1;
}

class Input {
 public:
  explicit Input(const std::string &path) {
    const int own = path == "-" ? STDIN_FILENO : own_descriptor(path);
    name_ = path == "-" ? "standard input" : quoted(path);
    if (path == "-") {
      need_stream(0, "cannot read standard input");
      fd_ = STDIN_FILENO;
    } else if (own >= 0) {
      // One of this process's descriptors, read on from where it is.
      need_stream(own, "cannot read " + name_);
      own_.reset(fcntl(own, F_DUPFD_CLOEXEC, 3));
      if (own_.get() < 0) throw Failure("cannot open input " + name_ + ": " + errno_text());
      fd_ = own_.get();
    } else {
      own_.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
      if (own_.get() < 0) throw Failure("cannot open input " + name_ + ": " + errno_text());
      fd_ = own_.get();
    }
    struct stat st;
    if (fstat(fd_, &st) != 0) throw Failure("cannot read " + name_ + ": " + errno_text());
    if (S_ISREG(st.st_mode)) size_ = static_cast<size_t>(st.st_size);
  }
  // read fills |buffer| with up to |n| bytes, fewer only at the end.
  size_t read(unsigned char *buffer, size_t n) {
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(fd_, buffer + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) throw Failure("cannot read " + name_ + ": " + errno_text());
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  }
  size_t size() const { return size_; }  // 0 when unknown (not a file)
  void close() {
    if (own_.close() != 0) throw Failure("cannot close " + name_ + ": " + errno_text());
  }

 private:
  std::string name_;
  Fd own_;  // a named input; standard input stays open
  int fd_ = -1;
  size_t size_ = 0;
};

// The output: standard output or another output written in place, or a
// regular file replaced by a temporary one beside it that commit() renames;
// destroyed uncommitted, it removes the temporary file.
class Output {
 public:
  explicit Output(const std::string &path) : path_(path) {
    if (path == "-") {
      need_stream(1, "cannot write standard output");
      fd_ = STDOUT_FILENO;
      name_ = "standard output";
      return;
    }
    name_ = quoted(path);
    resolve();
  }
  ~Output() {
    if (dir_.get() >= 0) {
      std::lock_guard<std::mutex> hold(g_partial.lock);
      if (!g_partial.name.empty() && unlinkat(dir_.get(), g_partial.name.c_str(), 0) != 0)
        std::fprintf(stderr, "ctr_file: cannot remove the partial output %s: %s\n",
                     g_partial.name.c_str(), errno_text().c_str());
      g_partial.name.clear();
    }
  }
  void write(const unsigned char *data, size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) throw Failure("cannot write " + name_ + ": " + errno_text());
      data += w;
      n -= static_cast<size_t>(w);
    }
  }
  void commit();

 private:
  void resolve();
  void in_place(int fd);
  void open_socket(const std::string &at);
  void create_temporary(const struct stat *existing);
  void keep_owner_and_mode();
  std::string link_name();

  std::string path_, name_;
  int fd_ = -1;          // what is written: own_, or standard output
  Fd own_;               // an output opened here (in place or temporary)
  Fd dir_;               // the directory of a replaced file; none in place
  std::string final_;    // the replaced file's name in dir_
  bool named_ = false;   // the temporary has a name (g_partial.name)
  bool existed_ = false;
  struct stat old_ = {}; // the file replaced, when it existed
};

// resolve follows symbolic links to what the output really is, and opens it
// in place or creates the temporary beside a regular file.
void Output::resolve() {
  std::string at = path_;
  for (int links = 0;; ++links) {
    bool other = false;
    const int fd = descriptor_link(at, &other);
    if (fd >= 0 && !other) {
      // One of this process's own descriptors: written as it is, at its
      // offset and with its flags (O_APPEND), as the shell opened it.
      need_stream(fd, "cannot write " + name_);
      const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (copy < 0) throw Failure("cannot open output " + name_ + ": " + errno_text());
      own_.reset(copy);
      fd_ = copy;
      return;
    }
    struct stat st;
    if (base_of(at).empty()) throw Failure("cannot create output " + name_ + ": " + errno_text(EISDIR));
    if (lstat(at.c_str(), &st) != 0) {
      if (errno != ENOENT) throw Failure("cannot create output " + name_ + ": " + errno_text());
      final_ = at;
      create_temporary(nullptr);
      return;
    }
    if (S_ISLNK(st.st_mode) && fd < 0) {
      if (links == kMaxLinks) throw Failure("cannot create output " + name_ + ": " + errno_text(ELOOP));
      std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
      const ssize_t n = readlink(at.c_str(), target.data(), target.size());
      if (n < 0) throw Failure("cannot create output " + name_ + ": " + errno_text());
      if (static_cast<size_t>(n) >= target.size()) {  // grew meanwhile: look again
        --links;
        continue;
      }
      const std::string to(target.data(), static_cast<size_t>(n));
      at = to[0] == '/' ? to : dir_of(at) + "/" + to;
      continue;
    }
    if (fd >= 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
      if (S_ISSOCK(st.st_mode)) return open_socket(at);
      // A device, a FIFO or another process's descriptor: in place, as
      // openssl opens it (which truncates only what is a regular file).
      const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | (fd >= 0 ? O_TRUNC : 0);
      own_.reset(open(at.c_str(), flags));
      if (own_.get() < 0) throw Failure("cannot open output " + name_ + ": " + errno_text());
      fd_ = own_.get();
      return;
    }
    if (S_ISDIR(st.st_mode)) throw Failure("cannot create output " + name_ + ": " + errno_text(EISDIR));
    final_ = at;
    create_temporary(&st);
    return;
  }
}

// open_socket connects to a socket file, the way to write to one.
void Output::open_socket(const std::string &at) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (at.size() >= sizeof address.sun_path)
    throw Failure("cannot open output " + name_ + ": " + errno_text(ENAMETOOLONG));
  std::memcpy(address.sun_path, at.c_str(), at.size() + 1);
  own_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (own_.get() < 0 || connect(own_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
    throw Failure("cannot open output " + name_ + ": " + errno_text());
  fd_ = own_.get();
}

// What a failure to create the temporary file means for an existing output.
constexpr const char *kBeside = " (the output is written to a new file in its directory)";

// A short name for the temporary file that no name limit refuses.
std::string temporary_name() {
  unsigned char r[6];
  if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    const unsigned long t = static_cast<unsigned long>(Clock::now().time_since_epoch().count()) ^ getpid();
    std::memcpy(r, &t, sizeof r);
  }
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string name = ".ctr_file-";
  for (unsigned char c : r) name += digits[c % 36];
  return name;
}

// create_temporary makes the file that will become |final_| (|existing|:
// what it replaces, or none): unnamed where the file system allows
// (O_TMPFILE, linked in at commit), otherwise under a short name beside it.
// A new output gets the permissions open(2) gives (0666 less the umask, or
// the directory's default ACL); a replacement is private to its writer
// until commit gives it the earlier file's owner and mode.
void Output::create_temporary(const struct stat *existing) {
  const std::string dir = dir_of(final_);
  final_ = base_of(final_);
  dir_.reset(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_.get() < 0) throw Failure("cannot create output " + name_ + ": " + errno_text());
  if (existing) {
    existed_ = true;
    old_ = *existing;
    // Like openssl, which opens it for writing: no replacing of a file the
    // process may not write.
    if (faccessat(dir_.get(), final_.c_str(), W_OK, AT_EACCESS) != 0)
      throw Failure("cannot open output " + name_ + ": " + errno_text());
  }
  const mode_t mode = existing ? 0600 : 0666;
  own_.reset(openat(dir_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  if (own_.get() >= 0) {
    // Linked in at commit through /proc/self/fd (AT_EMPTY_PATH needs a
    // privilege); without /proc a named file is used from the start.
    const std::string proc = "/proc/self/fd/" + std::to_string(own_.get());
    if (access(proc.c_str(), F_OK) == 0) {
      fd_ = own_.get();
      return;
    }
    if (own_.close() != 0) throw Failure("cannot create output " + name_ + ": " + errno_text());
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
    throw Failure("cannot create output " + name_ + ": " + errno_text() + kBeside);
  }
  for (int tries = 0; tries < kNameTries; ++tries) {
    std::lock_guard<std::mutex> hold(g_partial.lock);
    g_partial.dir = dir_.get();
    g_partial.name = temporary_name();
    const int fd = openat(dir_.get(), g_partial.name.c_str(),
                          O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) {
      own_.reset(fd);
      fd_ = fd;
      named_ = true;
      return;
    }
    const int e = errno;
    g_partial.name.clear();
    if (e != EEXIST) throw Failure("cannot create output " + name_ + ": " + errno_text(e) + kBeside);
  }
  throw Failure("cannot create output " + name_ + ": no free temporary name");
}

// keep_owner_and_mode gives the temporary file the replaced file's owner,
// group and mode, as far as the process may: a group it cannot keep gets
// no more access than others had, and set-ID bits go with an owner or
// group not kept.
void Output::keep_owner_and_mode() {
  mode_t mode = old_.st_mode & 07777;
  bool owner = true, group = true;
  if (fchown(fd_, old_.st_uid, old_.st_gid) != 0) {
    if (errno != EPERM) throw Failure("cannot set the owner of " + name_ + ": " + errno_text());
    owner = false;
    if (fchown(fd_, static_cast<uid_t>(-1), old_.st_gid) != 0) {
      if (errno != EPERM) throw Failure("cannot set the group of " + name_ + ": " + errno_text());
      group = false;
    }
  }
  if (!owner) mode &= ~S_ISUID;
  if (!group) mode = (mode & ~(S_ISGID | 070)) | (mode & 070 & ((mode & 07) << 3));
  if (fchmod(fd_, mode) != 0) throw Failure("cannot set the mode of " + name_ + ": " + errno_text());
}

void Output::commit() {
  if (dir_.get() < 0) {
    // In place: nothing to rename; a close that fails loses data.
    if (own_.close() != 0) throw Failure("cannot write " + name_ + ": " + errno_text());
    return;
  }
  if (fsync(fd_) != 0) throw Failure("cannot write " + name_ + ": " + errno_text());
  if (existed_) keep_owner_and_mode();
  {
    std::lock_guard<std::mutex> hold(g_partial.lock);
    if (!named_) {
      const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
      for (int tries = 0; !named_; ++tries) {
        g_partial.dir = dir_.get();
        g_partial.name = temporary_name();
        if (linkat(AT_FDCWD, proc.c_str(), dir_.get(), g_partial.name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
          named_ = true;
          break;
        }
        const int e = errno;
        g_partial.name.clear();
        if (e != EEXIST || tries == kNameTries)
          throw Failure("cannot create output " + name_ + ": " + errno_text(e));
      }
    }
    if (renameat(dir_.get(), g_partial.name.c_str(), dir_.get(), final_.c_str()) != 0)
      throw Failure("cannot replace output " + name_ + ": " + errno_text());
    g_partial.name.clear();
  }
  fd_ = -1;
  if (own_.close() != 0) throw Failure("cannot write " + name_ + ": " + errno_text());
  // The rename lasts only once the directory is on disk (some file systems
  // cannot sync a directory: EINVAL).
  if (fsync(dir_.get()) != 0 && errno != EINVAL)
    throw Failure("cannot sync the directory of " + name_ + ": " + errno_text());
  if (dir_.close() != 0) throw Failure("cannot close the directory of " + name_ + ": " + errno_text());
}

// ---- the run ---------------------------------------------------------------

int run(Options &o) {
  Input in(o.in);
  CtrPipeline pipeline(o.key.data(), o.key.size(), o.device_memory);
  o.key.clear();  // the pipeline holds what it needs
  Output out(o.out);
  std::atomic<unsigned long> done{0};
  const auto start = Clock::now();
  {
    // The progress display, on a terminal only.
    std::unique_ptr<Progress> progress;
    if (!g_closed_at_start[2] && isatty(STDERR_FILENO))
      progress.reset(new Progress("ctr_file", in.size() ? &done : nullptr, in.size()));
    pipeline.run(
        CtrPipeline::Mode::kCtr, o.iv.data(),
        [&](unsigned char *buf, size_t n) { return in.read(buf, n); },
        [&](const unsigned char *buf, size_t n) {
          out.write(buf, n);
          done += n;
        });
    out.commit();
  }
  in.close();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const size_t piece = pipeline.piece();
  const unsigned long pieces = (done.load() + piece - 1) / piece;
  std::fprintf(stderr,
               "ctr_file: %lu bytes in %.3f s, %.3f GB/s (%lu piece%s of up to %zu bytes on %u "
               "streams)\n",
               done.load(), seconds, seconds > 0 ? done.load() / seconds / 1e9 : 0.0, pieces,
               pieces == 1 ? "" : "s", piece, kStreams);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  auto options = std::make_unique<Options>();
  take_hex_keys(argc, argv, &options->key_text);
  if (!hold_standard_descriptors()) return 1;
  try {
    handle_signals();
    const int status = parse_args(argc, argv, options.get());
    if (status >= 0) return status;
    return run(*options);
  } catch (const std::exception &x) {
    die_by_pending_signal();
    std::fprintf(stderr, "ctr_file: %s\n", x.what());
  }
  return 1;
}
