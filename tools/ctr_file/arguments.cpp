// ctr_file's arguments and key sources (arguments.h).
#include "arguments.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "ctr_pipeline.h"
#include "signals.h"

namespace ctr_file {

namespace {

// Both limits come from the pipeline's own constants, so the figures help prints follow any change
// made there.
constexpr unsigned kStreams = CtrPipeline::kStreams;
constexpr size_t kMaxPiece = CtrPipeline::kMaxPiece;

// The stream is a parameter because the same text answers --help on stdout and follows an error on
// stderr, where it cannot mix with encrypted data on standard output.
void usage(std::FILE *to) {
  std::fprintf(to,
               "usage: ctr_file -K KEY -iv IV [-in FILE] [-out FILE] [-e|-d]\n"
               "                [--device-memory SIZE] [--kernel bitsliced|tables]\n"
               "                [--offset N --length M] [--]\n"
               "       ctr_file --help\n");
}

void help() {
  usage(stdout);
  // The values after the text must stay in the order of its conversions: the stream count and the
  // piece size in MiB for the default memory, the default kernel's name, then the stream count
  // again. A literal percent sign added to the text would have to be doubled.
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
      "  -in FILE   input; standard input if absent or -. One of the process's\n"
      "             own descriptors (/dev/stdin, /dev/fd/N) is read on from\n"
      "             where it is, as -in - is, where openssl reopens it from\n"
      "             the start: so -K fd:0 -in /dev/stdin takes the key line\n"
      "             and then the data after it\n"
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
      "             the most device memory to use for the pieces: a whole\n"
      "             number of MiB, or with a binary unit K, M, G (any case)\n"
      "             or KiB, MiB, GiB (1024, 1024^2, 1024^3 bytes): 48k, 2m,\n"
      "             1GiB; default: half the free device memory, at most\n"
      "             %u x %zu MiB\n"
      "  --kernel bitsliced|tables\n"
      "             the device kernel: bitsliced (no table, no memory access\n"
      "             or branch that depends on the key or data) or tables\n"
      "             (libornith's own); default: %s\n"
      "  --offset N --length M\n"
      "             range mode: encrypts bytes [N, N+M) of the input (a file\n"
      "             that can seek, holding them all) into the same bytes of\n"
      "             -out FILE, an existing regular file written in place with\n"
      "             no truncation (grown if shorter), the counter at byte N.\n"
      "             Separate runs over ranges that cover a file give exactly\n"
      "             the output of one run; create the output first at the\n"
      "             input's size (truncate -s SIZE FILE). A failed range is\n"
      "             left partly written: run it again. N and M in bytes\n"
      "  --         ends the options\n"
      "\n"
      "The data moves through %u streams, each with a pinned host buffer and\n"
      "a device buffer of one piece. On a terminal stderr shows the progress;\n"
      "the last line on stderr gives the bytes, the time from the first read\n"
      "to the output's completion, the throughput in GB/s (10^9 bytes), the\n"
      "pieces and the kernel.\n"
      "SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGVTALRM, SIGPROF,\n"
      "SIGXCPU and SIGXFSZ remove a partial output and end the program by the\n"
      "signal; one ignored at start stays ignored.\n"
      "Exit status: 0 done, 1 an input, output or GPU failure, 2 an invalid\n"
      "argument.\n",
      kStreams, kMaxPiece >> 20, ornith::kernel_name(ornith::kDefaultKernel), kStreams);
}

// The result is the exit status the help gives for an invalid argument, so parse_args can report
// and leave in one return statement.
int bad_argument(const std::string &why) {
  std::fprintf(stderr, "ctr_file: %s\n", why.c_str());
  usage(stderr);
  return 2;
}

// A string shorter than the prefix differs at its terminating zero, so the comparison does not
// read beyond it.
bool starts_with(const char *s, const char *prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// A key or counter argument that names where the hex is, not the hex.
bool names_a_source(const char *value) {
  // A colon is not a hex digit, so none of these forms can also be a valid literal key or counter.
  return starts_with(value, "file:") || starts_with(value, "fd:") || starts_with(value, "env:");
}

// take_hex_keys and parse_args both step through argv with this list, so they agree on which words
// are values. An option missing here would have its value read as the next option.
bool takes_value(const std::string &a) {
  return a == "-K" || a == "-iv" || a == "-in" || a == "-out" || a == "--device-memory" ||
         a == "--kernel" || a == "--offset" || a == "--length";
}

// read_line reads from |fd| one byte at a time up to a newline (not taken)
// or the end, into |text|; a descriptor shared with other readers loses
// nothing past the line.
void read_line(int fd, Secret *text, const std::string &from) {
  // Buffered input would be quicker but would swallow bytes after the newline. With -K fd:0 and
  // the data on the same descriptor, those bytes are the start of the input.
  for (;;) {
    unsigned char c;
    const ssize_t r = read(fd, &c, 1);
    // A signal that arrives before any byte was read is no failure, so the read is tried again.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw Failure("cannot read " + from + ": " + errno_text());
    // End of input ends the line as a newline does, so a key file without a final newline works.
    // An empty source leaves the text empty, which parse_args rejects by its length.
    if (r == 0 || c == '\n') break;
    if (!text->push(c)) throw Failure("the first line of " + from + " is too long");
  }
  // One carriage return is dropped so that a line ending in CR LF gives the same hex as one ending
  // in LF.
  if (text->size() > 0 && text->data()[text->size() - 1] == '\r') text->pop();
}

// parse_descriptor reads N of fd:N, a decimal number, strictly.
bool parse_descriptor(const char *digits, int *fd) {
  // strtoul alone would accept leading spaces and a sign, so "-1" or " 3" must be refused first,
  // along with the empty string.
  if (*digits == 0 || std::strspn(digits, "0123456789") != std::strlen(digits)) return false;
  errno = 0;
  const unsigned long n = std::strtoul(digits, nullptr, 10);
  // errno catches a number too large for unsigned long, and the comparison one that would not fit
  // the int, such as 2147483648 where int has 32 bits.
  if (errno != 0 || n > INT_MAX) return false;
  *fd = static_cast<int>(n);
  return true;
}

// source_text fills |text| from |value| of option |option|: the hex itself,
// or what file:PATH, fd:N or env:VAR give. Returns "" or why it is not an
// argument (exit 2); throws Failure when a source cannot be read (exit 1).
std::string source_text(const std::string &option, const char *value, Secret *text) {
  text->clear();
  // The index is evaluated only once the prefix has matched, so it reaches at most the terminating
  // zero. An empty fd: is left to parse_descriptor.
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
    // The descriptor is not closed here and stays just after the key line, so a later reader goes
    // on with the data that follows.
    read_line(fd, text, from);
  } else if (starts_with(value, "env:")) {
    const char *var = std::getenv(value + 4);
    // An unset variable is a source that cannot be read and throws. One that is set but empty
    // passes with an empty text and fails the length check in parse_args.
    if (var == nullptr) throw Failure(option + ": the environment variable " + quoted(value + 4) + " is not set");
    for (const char *c = var; *c; ++c)
      if (!text->push(static_cast<unsigned char>(*c)))
        throw Failure(option + ": the environment variable " + quoted(value + 4) + " is too long");
  } else {
    // Only -iv gets here from parse_args, which takes a literal -K from key_text instead.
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
  // On failure the output may hold the bytes decoded before the bad digit, so callers must go by
  // the result. An empty text decodes successfully to no bytes, which leaves the length check to
  // the caller.
  out->clear();
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text.data()[i]), lo = hex_digit(text.data()[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The first digit is the high half: "3f" gives 3 << 4 | 15, which is 63.
    out->push(static_cast<unsigned char>(hi << 4 | lo));
  }
  return true;
}

// parse_size reads --device-memory |v|: a whole number of MiB, or of a
// binary unit (K, M or G in any case, or KiB, MiB, GiB), at least 1 and
// within size_t. Returns "" or why |v| is not a size.
std::string parse_size(const std::string &v, size_t *bytes) {
  const std::string what = "--device-memory " + quoted(v);
  const size_t digits = std::strspn(v.c_str(), "0123456789");
  if (digits == 0) return what + ": not a whole number with a unit";
  const std::string unit = v.substr(digits);
  static const struct {
    const char *names[3];
    unsigned shift;
  } kUnits[] = {{{"k", "K", "KiB"}, 10}, {{"m", "M", "MiB"}, 20}, {{"g", "G", "GiB"}, 30}};
  // Zero stands for an unknown unit, and a bare number starts at 20 for MiB. So "48k" gets shift
  // 10 and becomes 49152 bytes, while "48kib" matches no name and is refused.
  unsigned shift = unit.empty() ? 20 : 0;
  for (const auto &u : kUnits)
    for (const char *name : u.names)
      if (unit == name) shift = u.shift;
  if (shift == 0) return what + ": the unit is K, M, G, KiB, MiB or GiB (powers of 1024), or none for MiB";
  // strtoull sets errno on overflow but does not clear it on success, so an old error would
  // otherwise look like one.
  errno = 0;
  const unsigned long long n = std::strtoull(v.substr(0, digits).c_str(), nullptr, 10);
  if (n == 0) return what + ": at least 1";
  // The limit is shifted down rather than n shifted up, because the shift itself could drop high
  // bits and turn a huge request into a small one.
  if (errno != 0 || n > (SIZE_MAX >> shift)) return what + ": too large";
  *bytes = static_cast<size_t>(n) << shift;
  return "";
}

// parse_bytes reads --offset or --length |v|: a whole number of bytes, at
// most |most|. Returns "" or why not.
std::string parse_bytes(const std::string &option, const std::string &v, unsigned long long most,
                        unsigned long long *n) {
  const std::string what = option + " " + quoted(v);
  // Requiring digits throughout also keeps out a minus sign, which strtoull would accept and wrap
  // to a large positive number.
  if (v.empty() || std::strspn(v.c_str(), "0123456789") != v.size()) return what + ": not a whole number of bytes";
  errno = 0;
  *n = std::strtoull(v.c_str(), nullptr, 10);
  if (errno != 0 || *n > most) return what + ": too large";
  return "";
}

}  // namespace

// Copies a literal -K value into key and zeroes it in argv. It has to run before parse_args, which
// finds only an empty string there and reads the digits from key_text. Values that name a source
// stay, since parse_args still needs them.
void take_hex_keys(int argc, char **argv, Secret *key) {
  for (int i = 1; i + 1 < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (!takes_value(argv[i])) continue;
    // Stepping over the value keeps a word such as the second one in "-in -K" from being taken for
    // an option.
    char *value = argv[++i];
    if (std::strcmp(argv[i - 1], "-K") != 0 || names_a_source(value)) continue;
    // When a literal -K is repeated, the last one replaces the earlier text, and each is still
    // blanked.
    key->clear();
    for (char *c = value; *c; ++c)
      if (!key->push(static_cast<unsigned char>(*c))) break;
    // The whole argument is blanked even if the copy stopped early. OPENSSL_cleanse is used
    // because a compiler may drop a plain memset of memory that is not read again.
    OPENSSL_cleanse(value, std::strlen(value));
  }
}

// Returns -1 when the options are complete and the program should go on, otherwise the exit
// status: 0 after the help, 2 for an invalid argument. Sources that cannot be read and a failed
// write of the help throw Failure. Checks that involve several options wait until the loop has
// ended, so the options may come in any order.
int parse_args(int argc, char **argv, Options *o) {
  bool have_key = false, have_iv = false, have_offset = false, have_length = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      // It ends the options; the tool takes no operands.
      if (i + 1 < argc) return bad_argument("extra operand " + quoted(argv[i + 1]));
      break;
    }
    if (a == "--help" || a == "-h") {
      need_stream(1, "cannot write the help");
      help();
      // printf only fills a buffer, so a full disk or similar may show up only at the flush.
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
      // A literal key has been blanked by now, so its value is an empty string and names no
      // source.
      if (key && !names_a_source(v)) {
        // Taken from argv at start, which holds only zeros now.
        for (size_t k = 0; k < o->key_text.size(); ++k) text.push(o->key_text.data()[k]);
      } else {
        const std::string why = source_text(a, v, &text);
        if (!why.empty()) return bad_argument(why);
      }
      // parse_hex accepts any even number of digits, including none, so the size is checked here:
      // 16, 24 or 32 bytes for a key, one block for the counter.
      if (!parse_hex(text, &into) ||
          (key ? into.size() != 16 && into.size() != 24 && into.size() != 32 : into.size() != ornith::kBlockBytes))
        return bad_argument(key ? "-K needs 32, 48 or 64 hex digits" : "-iv needs 32 hex digits");
      (key ? have_key : have_iv) = true;
    } else if (a == "-in") {
      o->in = v;
    } else if (a == "-out") {
      o->out = v;
    } else if (a == "--kernel") {
      if (!ornith::parse_kernel(v, &o->kernel)) return bad_argument("--kernel takes bitsliced or tables, not " + quoted(v));
    } else if (a == "--offset" || a == "--length") {
      const bool offset = a == "--offset";
      const std::string why = parse_bytes(a, v, kMaxFileOffset, offset ? &o->offset : &o->length);
      if (!why.empty()) return bad_argument(why);
      (offset ? have_offset : have_length) = true;
    } else {
      // takes_value let the word through and the branches above handle the rest, so this is
      // --device-memory. A new option with a value needs its own branch before this one.
      const std::string why = parse_size(v, &o->device_memory);
      if (!why.empty()) return bad_argument(why);
    }
  }
  // The text is cleared only after the loop because a repeated -K reads it again.
  o->key_text.clear();
  if (!have_key) return bad_argument("-K is required");
  if (!have_iv) return bad_argument("-iv is required");
  if (have_offset != have_length) return bad_argument("--offset and --length go together");
  o->range = have_offset;
  if (o->range && o->length == 0) return bad_argument("--length must be at least 1");
  // parse_bytes has already held the length to kMaxFileOffset, so the subtraction cannot wrap,
  // whereas offset plus length might. With a limit of 100 and a length of 30, offset 70 passes and
  // 71 is refused.
  if (o->range && o->offset > kMaxFileOffset - o->length)
    return bad_argument("--offset plus --length is past the largest file offset, " + std::to_string(kMaxFileOffset));
  if (o->range && o->out == "-") return bad_argument("--offset and --length need -out FILE, an existing regular file");
  return -1;
}

}  // namespace ctr_file
