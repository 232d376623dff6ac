// Encrypts or decrypts a file of any size with AES-CTR on the GPU, with the
// output of `openssl enc -aes-N-ctr -K KEY -iv IV`:
//
//   ctr_file -K HEX -iv HEX [-in FILE] [-out FILE] [--device-memory MiB]
//
// The data stays on the host and moves through the device in pieces: each
// of a few streams owns a pinned host buffer and a device buffer of one
// piece, and while one stream's piece is copied in, encrypted and copied
// back, the host reads and writes the others'. Device memory bounds the
// piece size, never the file size. The output file is written under a
// temporary name in its directory and renamed when complete, so it is
// either complete or not there. --help tells more.
#include <cuda_runtime.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ctr_pipeline.h"
#include "progress.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kStreams = CtrPipeline::kStreams;
constexpr size_t kMaxPiece = CtrPipeline::kMaxPiece;
constexpr size_t kBlock = 16;

// The one failure type: its message is printed, and it exits with 1.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string errno_text() { return std::strerror(errno); }

struct Options {
  std::vector<unsigned char> key, iv;
  std::string in = "-", out = "-";
  size_t device_memory = 0;  // 0: a share of the free device memory
  std::string emu_fault;     // host build only: a fault to inject
};

void usage(std::FILE *to) {
  std::fprintf(to,
               "usage: ctr_file -K HEX -iv HEX [-in FILE] [-out FILE] [-e|-d]\n"
               "                [--device-memory MiB]\n"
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
      "  -K HEX     the key: 32, 48 or 64 hex digits (AES-128, -192, -256)\n"
      "  -iv HEX    the initial counter block: 32 hex digits, incremented as\n"
      "             one 128-bit big-endian number, as OpenSSL does\n"
      "  -in FILE   input; standard input if absent or -\n"
      "  -out FILE  output; standard output if absent or -. A file is\n"
      "             written under a temporary name beside it and renamed\n"
      "             when complete; on any failure no file is left\n"
      "  -e, -d     accepted for openssl's sake; both do the same\n"
      "  --device-memory MiB\n"
      "             the most device memory to use for the pieces (a whole\n"
      "             number, at least 1); default: half the free device\n"
      "             memory, at most %u x %zu MiB\n"
      "\n"
      "The data moves through %u streams, each with a pinned host buffer and\n"
      "a device buffer of one piece. On a terminal stderr shows the progress;\n"
      "the last line on stderr gives the bytes, the time from the first read\n"
      "to the output's completion, and the throughput in GB/s (10^9 bytes).\n"
      "Exit status: 0 done, 1 an input, output or GPU failure, 2 an invalid\n"
      "argument.\n",
      kStreams, kMaxPiece >> 20, kStreams);
#ifdef ORNITH_EMU_RUNTIME
  std::printf(
      "\n"
      "This build runs on the emulated device. For tests it also takes\n"
      "  --emu-fault KIND:K  make the K-th call of KIND fail: alloc, copy,\n"
      "                      launch or kernel (ornith_emu::inject)\n");
#endif
}

int bad_argument(const std::string &why) {
  std::fprintf(stderr, "ctr_file: %s\n", why.c_str());
  usage(stderr);
  return 2;
}

bool parse_hex(const std::string &text, std::vector<unsigned char> *out) {
  if (text.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    char digits[3] = {text[i], text[i + 1], 0}, *end = nullptr;
    if (!std::isxdigit(static_cast<unsigned char>(digits[0])) ||
        !std::isxdigit(static_cast<unsigned char>(digits[1])))
      return false;
    out->push_back(static_cast<unsigned char>(std::strtoul(digits, &end, 16)));
  }
  return true;
}

// parse_args fills |o|; returns -1 to go on, else the exit status.
int parse_args(int argc, char **argv, Options *o) {
  bool have_key = false, have_iv = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      help();
      return 0;
    }
    if (a == "-e" || a == "-d") continue;
    const bool takes_value = a == "-K" || a == "-iv" || a == "-in" || a == "-out" ||
                             a == "--device-memory" || a == "--emu-fault";
    if (!takes_value) return bad_argument("unknown argument '" + a + "'");
    if (i + 1 >= argc) return bad_argument(a + " needs a value");
    const std::string v = argv[++i];
    if (a == "-K") {
      if (!parse_hex(v, &o->key) ||
          (o->key.size() != 16 && o->key.size() != 24 && o->key.size() != 32))
        return bad_argument("-K needs 32, 48 or 64 hex digits");
      have_key = true;
    } else if (a == "-iv") {
      if (!parse_hex(v, &o->iv) || o->iv.size() != kBlock)
        return bad_argument("-iv needs 32 hex digits");
      have_iv = true;
    } else if (a == "-in") {
      o->in = v;
    } else if (a == "-out") {
      o->out = v;
    } else if (a == "--device-memory") {
      char *end = nullptr;
      errno = 0;
      const unsigned long long mib = std::strtoull(v.c_str(), &end, 10);
      if (v.empty() || !std::isdigit(static_cast<unsigned char>(v[0])) || *end != 0 ||
          errno != 0 || mib == 0 || mib > (SIZE_MAX >> 21))
        return bad_argument("--device-memory needs a whole number of MiB, at least 1");
      o->device_memory = static_cast<size_t>(mib) << 20;
    } else {
#ifdef ORNITH_EMU_RUNTIME
      o->emu_fault = v;
#else
      return bad_argument("--emu-fault needs the emulated device (the host build)");
#endif
    }
  }
  if (!have_key) return bad_argument("-K is required");
  if (!have_iv) return bad_argument("-iv is required");
  return -1;
}

#ifdef ORNITH_EMU_RUNTIME
bool inject_fault(const std::string &spec) {
  const size_t colon = spec.find(':');
  const std::string kind = spec.substr(0, colon);
  const unsigned long k = colon == std::string::npos ? 1 : std::strtoul(spec.c_str() + colon + 1, nullptr, 10);
  using ornith_emu::Fault;
  if (kind == "alloc") ornith_emu::inject(Fault::kAllocation, k);
  else if (kind == "copy") ornith_emu::inject(Fault::kCopy, k);
  else if (kind == "launch") ornith_emu::inject(Fault::kLaunch, k);
  else if (kind == "kernel") ornith_emu::inject(Fault::kKernelFault, k);
  else return false;
  return k != 0;
}
#endif

// ---- files -----------------------------------------------------------------

// The temporary output's name, for the signal handler that removes it.
char g_partial[4096];

void remove_partial_and_exit(int sig) {
  if (g_partial[0] != 0) unlink(g_partial);
  signal(sig, SIG_DFL);
  raise(sig);
}

class Input {
 public:
  explicit Input(const std::string &path) : name_(path) {
    if (path == "-") {
      fd_ = STDIN_FILENO;
      name_ = "standard input";
    } else if ((fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
      throw Failure("cannot open input '" + path + "': " + errno_text());
    }
    struct stat st;
    if (fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) size_ = static_cast<size_t>(st.st_size);
  }
  ~Input() {
    if (fd_ != STDIN_FILENO) close(fd_);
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

 private:
  std::string name_;
  int fd_ = -1;
  size_t size_ = 0;
};

// The output: standard output, or a temporary file beside the final name
// that commit() renames; destroyed uncommitted, it removes the file.
class Output {
 public:
  explicit Output(const std::string &path) : path_(path) {
    if (path == "-") {
      fd_ = STDOUT_FILENO;
      return;
    }
    std::string name = path + ".partial-XXXXXX";
    if (name.size() >= sizeof g_partial) throw Failure("output name too long: '" + path + "'");
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back(0);
    if ((fd_ = mkostemp(buffer.data(), O_CLOEXEC)) < 0)
      throw Failure("cannot create output '" + path + "': " + errno_text());
    partial_ = buffer.data();
    std::strcpy(g_partial, partial_.c_str());
    // The permissions a new file gets (mkstemp makes it 0600).
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd_, 0666 & ~mask);
  }
  ~Output() {
    if (!partial_.empty()) {
      close(fd_);
      unlink(partial_.c_str());
      g_partial[0] = 0;
    }
  }
  void write(const unsigned char *data, size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) throw Failure("cannot write " + name() + ": " + errno_text());
      data += w;
      n -= static_cast<size_t>(w);
    }
  }
  void commit() {
    if (partial_.empty()) return;
    if (fsync(fd_) != 0 || close(fd_) != 0) {
      fd_ = -1;
      throw Failure("cannot write " + name() + ": " + errno_text());
    }
    if (rename(partial_.c_str(), path_.c_str()) != 0)
      throw Failure("cannot create output '" + path_ + "': " + errno_text());
    partial_.clear();
    g_partial[0] = 0;
  }

 private:
  std::string name() const { return path_ == "-" ? "standard output" : "'" + path_ + "'"; }
  std::string path_, partial_;
  int fd_ = -1;
};

int run(const Options &o) {
  Input in(o.in);
  CtrPipeline pipeline(o.key.data(), o.key.size(), o.device_memory);
  Output out(o.out);
  std::atomic<unsigned long> done{0};
  const auto start = Clock::now();
  {
    // The progress display, on a terminal only.
    std::unique_ptr<Progress> progress;
    if (isatty(STDERR_FILENO))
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
  Options o;
  const int status = parse_args(argc, argv, &o);
  if (status >= 0) return status;
#ifdef ORNITH_EMU_RUNTIME
  if (!o.emu_fault.empty() && !inject_fault(o.emu_fault))
    return bad_argument("--emu-fault needs alloc, copy, launch or kernel, and :K with K >= 1");
#endif
  signal(SIGINT, remove_partial_and_exit);
  signal(SIGTERM, remove_partial_and_exit);
  signal(SIGHUP, remove_partial_and_exit);
  try {
    return run(o);
  } catch (const Failure &f) {
    std::fprintf(stderr, "ctr_file: %s\n", f.what());
  } catch (const std::exception &x) {
    std::fprintf(stderr, "ctr_file: %s\n", x.what());
  }
  return 1;
}
