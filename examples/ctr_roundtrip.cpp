// A first program with libornith: AES-256-CTR on the device with the GPU key
// object, checked against OpenSSL on the CPU.
//
//   ctr_roundtrip [MiB]    (default 256; --help tells more)
//
// Fills a host buffer with pseudo-random bytes, copies it to the device,
// encrypts it there with encrypt_ctr on a stream, copies the ciphertext back
// and compares it with OpenSSL's AES-256-CTR, then decrypts on the device and
// compares the result with the input. The input is never stored twice: the
// checks regenerate it piece by piece from its seed. Each phase prints a line
// with its rate and time; phases that take long show their progress on
// stderr.
#include <cuda_runtime.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "ornith/gpu/aes.h"
#include "progress.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned long kDefaultMiB = 256;
// The host phases work in pieces of this size, one piece per thread at a time.
constexpr unsigned long kPiece = 1ul << 20;
constexpr unsigned kMaxThreads = 16;
#ifdef ORNITH_EMU_RUNTIME
constexpr bool kEmulated = true;  // device memory is host memory
#else
constexpr bool kEmulated = false;
#endif

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The CPUs this process may run on (its affinity mask), at most kMaxThreads.
unsigned thread_count() {
  cpu_set_t set;
  unsigned n = std::thread::hardware_concurrency();
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    n = static_cast<unsigned>(CPU_COUNT(&set));
  return std::clamp(n, 1u, kMaxThreads);
}

// Host memory that a run over |bytes| needs: the host buffer, the device
// buffer when the device is emulated, and two pieces per checking thread.
unsigned long host_bytes(unsigned long bytes) {
  return bytes * (kEmulated ? 2 : 1) + 2 * kPiece * thread_count();
}

// The memory available to new allocations now, without swapping: the
// kernel's estimate (MemAvailable in /proc/meminfo), or where there is none
// the free memory. Not the machine's total: what other processes hold and
// the kernel cannot reclaim is not available.
unsigned long available_memory() {
  if (std::FILE *f = std::fopen("/proc/meminfo", "r")) {
    char line[128];
    unsigned long kib = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f))
      found = std::sscanf(line, "MemAvailable: %lu kB", &kib) == 1;
    std::fclose(f);
    if (found) return kib << 10;
  }
  const long pages = sysconf(_SC_AVPHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
  return pages > 0 && page > 0 ? static_cast<unsigned long>(pages) * page : ~0ul;
}

// The largest size in MiB whose run fits in the available memory.
unsigned long max_mib() {
  const unsigned long available = available_memory();
  const unsigned long spare = available - std::min(available, host_bytes(0));
  return (spare / (kEmulated ? 2 : 1)) >> 20;
}

void usage(std::FILE *to) {
  std::fprintf(to, "usage: ctr_roundtrip [MiB]\n       ctr_roundtrip --help\n");
}

void help() {
  usage(stdout);
  const unsigned long scratch = 2 * kPiece * thread_count() >> 20;
  std::printf(
      "\n"
      "Encrypts MiB mebibytes with AES-256-CTR on the device through\n"
      "libornith's GPU key object, decrypts them again, and checks the\n"
      "ciphertext against OpenSSL's AES-256-CTR and the decrypted bytes\n"
      "against the input.\n"
      "\n"
      "  MiB     size in mebibytes (2^20 bytes), a whole number from 1 to %lu,\n"
      "          what this machine's available memory holds now; default %lu\n"
      "  --help  this text\n"
      "\n",
      max_mib(), kDefaultMiB);
  if (kEmulated)
    std::printf(
        "Memory: this build runs on the emulated device, whose device memory\n"
        "is host memory: a run needs 2 x MiB + %lu MiB of host memory (one\n"
        "host and one device buffer of MiB each, and %lu MiB for the %u\n"
        "checking threads); 4096 needs about 8 GiB.\n",
        scratch, scratch, thread_count());
  else
    std::printf(
        "Memory: a run needs MiB + %lu MiB of host memory (one host buffer\n"
        "of MiB, and %lu MiB for the %u checking threads) and MiB of free\n"
        "device memory.\n",
        scratch, scratch, thread_count());
  std::printf(
      "\n"
      "Prints a line per phase with its time; a phase that takes longer than\n"
      "a second shows its progress on stderr.\n"
      "Exit status: 0 when both checks pass, 1 when a check or a device call\n"
      "fails, 2 for an invalid argument.\n");
}

int bad_argument(const char *arg, const char *why) {
  std::fprintf(stderr, "ctr_roundtrip: invalid size '%s': %s\n", arg, why);
  usage(stderr);
  std::fprintf(stderr, "The size is a whole number of MiB from 1 to %lu (see --help).\n",
               max_mib());
  return 2;
}

// Reads a size in MiB: decimal digits only, at least 1, and small enough that
// the run fits in the available memory. Returns 0 for anything else.
unsigned long parse_mib(const char *s, const char **why) {
  unsigned long mib = 0;
  if (*s == '\0') return *why = "empty", 0;
  for (const char *p = s; *p; ++p) {
    if (*p < '0' || *p > '9') return *why = "not a whole number of MiB", 0;
    if (mib > (~0ul >> 20) / 10) return *why = "too large", 0;
    mib = mib * 10 + static_cast<unsigned long>(*p - '0');
  }
  if (mib == 0) return *why = "must be at least 1", 0;
  if (mib > max_mib()) return *why = "more than this machine's available memory holds", 0;
  return mib;
}

int fail(const std::string &what) {
  std::fprintf(stderr, "ctr_roundtrip: %s\n", what.c_str());
  return 1;
}

int fail(const std::string &what, cudaError_t e) {
  return fail(what + ": " + cudaGetErrorString(e));
}

// |value| in fixed-point notation with |digits| significant digits.
std::string significant(double value, int digits) {
  int decimals = digits - 1;
  if (value > 0) decimals -= static_cast<int>(std::floor(std::log10(value)));
  char s[48];
  std::snprintf(s, sizeof s, "%.*f", std::max(decimals, 0), value);
  return s;
}

// Prints a phase's line: its name, what it did, the rate at which it moved
// its |bytes| and its time. The time has four significant digits and the
// rate, computed from the time measured, three, so that the two agree
// whatever the size.
void phase(const char *name, const std::string &what, unsigned long bytes, double seconds) {
  const std::string rate =
      seconds > 0 ? significant(bytes / seconds / 1e9, 3) + " GB/s" : "too fast to time";
  std::printf("  %-9s %-58s %12s s\n", name, (what + ", " + rate).c_str(),
              significant(seconds, 4).c_str());
  std::fflush(stdout);
}

// Runs |work| with the progress display of phase |name| (see Progress) and
// returns the seconds it took, the display's own start and end not counted.
template <class Work>
double timed(const char *name, Work &&work,
             const std::atomic<unsigned long> *done = nullptr, unsigned long total = 0) {
  Progress progress(name, done, total);
  const auto start = Clock::now();
  work();
  return since(start);
}

// What in_parallel did: whether every piece succeeded, and in what time.
struct Ran {
  bool ok;
  double seconds;
};

// Runs |work|(at, n, scratch) over [0, bytes) in pieces of kPiece on several
// threads, each with its own |scratch| of two pieces, showing the progress of
// |name|. |ok| is false if any piece's |work| was.
Ran in_parallel(const char *name, unsigned long bytes,
                const std::function<bool(unsigned long, unsigned long,
                                         unsigned char *)> &work) {
  std::atomic<unsigned long> next{0}, done{0};
  std::atomic<bool> ok{true};
  const double seconds = timed(name, [&] {
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < thread_count(); ++t) {
      threads.emplace_back([&] {
        std::unique_ptr<unsigned char[]> scratch(new unsigned char[2 * kPiece]);
        for (unsigned long at; (at = next.fetch_add(kPiece)) < bytes;) {
          const unsigned long n = std::min(kPiece, bytes - at);
          if (!work(at, n, scratch.get())) ok = false;
          done += n;
        }
      });
    }
    for (auto &t : threads) t.join();
  }, &done, bytes);
  return {ok, seconds};
}

// The input: splitmix64 of the word index, so any piece can be made again on
// its own.
void make_input(std::uint64_t seed, unsigned long at, unsigned long n,
                unsigned char *out) {
  for (unsigned long i = at / 8; i < (at + n) / 8; ++i, out += 8) {
    std::uint64_t z = seed + (i + 1) * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    std::memcpy(out, &z, 8);
  }
}

// The counter block of byte |at| (a multiple of 16) of the key stream: the
// initial block plus at / 16, as a 128-bit big-endian integer.
void counter_at(const unsigned char *counter, unsigned long at, unsigned char *out) {
  unsigned long carry = at / 16;
  for (int i = 15; i >= 0; --i) {
    const unsigned long sum = counter[i] + (carry & 0xff);
    out[i] = static_cast<unsigned char>(sum);
    carry = (carry >> 8) + (sum >> 8);
  }
}

// OpenSSL's AES-256-CTR of |n| bytes at byte |at| of the stream.
bool openssl_ctr(const EVP_CIPHER *cipher, const unsigned char *key,
                 const unsigned char *counter, unsigned long at,
                 const unsigned char *in, unsigned long n, unsigned char *out) {
  unsigned char iv[16];
  counter_at(counter, at, iv);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  int written = 0;
  const bool ok = ctx && EVP_EncryptInit_ex2(ctx, cipher, key, iv, nullptr) &&
                  EVP_EncryptUpdate(ctx, out, &written, in, static_cast<int>(n));
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 2) {
    std::fprintf(stderr, "ctr_roundtrip: one argument at most\n");
    usage(stderr);
    return 2;
  }
  unsigned long mib = kDefaultMiB;
  if (argc == 2) {
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
      help();
      return 0;
    }
    const char *why = "";
    mib = parse_mib(argv[1], &why);
    if (mib == 0) return bad_argument(argv[1], why);
  }
  const unsigned long bytes = mib << 20, blocks = bytes / 16;

#ifdef ORNITH_EMU_RUNTIME
  std::printf("device: emulated (CPU threads); timings are the emulator's\n");
#else
  int devices = 0;
  const cudaError_t e = cudaGetDeviceCount(&devices);
  if (e != cudaSuccess || devices == 0) return fail("no CUDA device", e);
  std::printf("device: CUDA GPU (%d present)\n", devices);
#endif
  std::printf("AES-256-CTR over %lu MiB (%lu blocks), in place on one stream; "
              "%lu MiB of host memory, %u threads on the host\n",
              mib, blocks, host_bytes(bytes) >> 20, thread_count());
  std::fflush(stdout);

  unsigned char key[32], counter[16];
  std::uint64_t seed = 0;
  if (RAND_bytes(key, sizeof key) != 1 || RAND_bytes(counter, sizeof counter) != 1 ||
      RAND_bytes(reinterpret_cast<unsigned char *>(&seed), sizeof seed) != 1)
    return fail("RAND_bytes failed");
  EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  if (cipher == nullptr) return fail("OpenSSL offers no AES-256-CTR");
  std::unique_ptr<EVP_CIPHER, void (*)(EVP_CIPHER *)> cipher_owner(cipher, EVP_CIPHER_free);

  // Prepare: the input, made on all threads straight into the host buffer.
  std::unique_ptr<unsigned char[]> host(new (std::nothrow) unsigned char[bytes]);
  if (!host) return fail("cannot allocate " + std::to_string(mib) + " MiB of host memory");
  const Ran prepared =
      in_parallel("prepare", bytes, [&](unsigned long at, unsigned long n, unsigned char *) {
        make_input(seed, at, n, host.get() + at);
        return true;
      });
  phase("prepare", "input from splitmix64", bytes, prepared.seconds);

  AES aes(key, 256);  // throws std::invalid_argument for a bad size only
  if (aes.deviceRoundKeys == nullptr) return fail("no device memory for the round keys");
  unsigned char *d_data = nullptr, *d_counter = nullptr;
  cudaError_t status = cudaMalloc(&d_data, bytes);
  if (status != cudaSuccess)
    return fail("cannot allocate " + std::to_string(mib) + " MiB of device memory", status);
  if ((status = cudaMalloc(&d_counter, 16)) != cudaSuccess)
    return fail("cudaMalloc", status);
  cudaStream_t stream;
  if ((status = cudaStreamCreate(&stream)) != cudaSuccess)
    return fail("cudaStreamCreate", status);

  const double upload = timed("upload", [&] {
    status = cudaMemcpy(d_data, host.get(), bytes, cudaMemcpyHostToDevice);
    if (status == cudaSuccess)
      status = cudaMemcpy(d_counter, counter, 16, cudaMemcpyHostToDevice);
  });
  if (status != cudaSuccess) return fail("copy to the device", status);
  phase("upload", "host to device", bytes, upload);

  // CTR in place on the device (the call only queues the kernel), then the
  // result back to the host; decrypting is the same operation.
  // Returns 0, or fail()'s status.
  auto ctr_and_download = [&](const char *name, const char *what,
                              const char *result) -> int {
    cudaError_t e;
    const double took = timed(name, [&] {
      aes.encrypt_ctr(d_counter, d_data, d_data, blocks, stream);
      e = cudaStreamSynchronize(stream);
    });
    if (e != cudaSuccess) return fail(name, e);
    phase(name, what, bytes, took);
    const double download = timed("download", [&] {
      e = cudaMemcpy(host.get(), d_data, bytes, cudaMemcpyDeviceToHost);
    });
    if (e != cudaSuccess) return fail("copy from the device", e);
    phase("download", std::string(result) + ", device to host", bytes, download);
    return 0;
  };
  if (int rc = ctr_and_download("encrypt", "encrypt_ctr", "ciphertext")) return rc;

  // Check: OpenSSL over the input, made again piece by piece.
  std::atomic<unsigned long> cipher_errors{0};
  const Ran cipher_check = in_parallel(
      "check", bytes, [&](unsigned long at, unsigned long n, unsigned char *scratch) {
        unsigned char *in = scratch, *want = scratch + kPiece;
        make_input(seed, at, n, in);
        if (!openssl_ctr(cipher, key, counter, at, in, n, want)) return false;
        if (std::memcmp(want, host.get() + at, n) != 0) ++cipher_errors;
        return true;
      });
  if (!cipher_check.ok) return fail("OpenSSL reference failed");
  phase("check", "ciphertext against OpenSSL's AES-256-CTR", bytes, cipher_check.seconds);

  if (int rc = ctr_and_download("decrypt", "encrypt_ctr again", "decrypted bytes")) return rc;

  std::atomic<unsigned long> plain_errors{0};
  const Ran plain_check = in_parallel(
      "check", bytes, [&](unsigned long at, unsigned long n, unsigned char *scratch) {
        make_input(seed, at, n, scratch);
        if (std::memcmp(scratch, host.get() + at, n) != 0) ++plain_errors;
        return true;
      });
  phase("check", "decrypted bytes against the input", bytes, plain_check.seconds);

  cudaStreamDestroy(stream);
  cudaFree(d_data);
  cudaFree(d_counter);

  const bool matches = cipher_errors == 0, round_trip = plain_errors == 0;
  const auto verdict = [mib](unsigned long wrong) {
    return wrong == 0 ? std::string("yes")
                      : "NO (" + std::to_string(wrong) + " of " + std::to_string(mib) +
                            " MiB pieces differ)";
  };
  std::printf("  ciphertext equals OpenSSL's AES-256-CTR: %s\n", verdict(cipher_errors).c_str());
  std::printf("  decrypted equals the original: %s\n", verdict(plain_errors).c_str());
  return matches && round_trip ? 0 : 1;
}
