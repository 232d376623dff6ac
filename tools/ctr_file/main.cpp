// ctr_file: encrypts or decrypts a file of any size with AES-CTR on the
// GPU, with the output of `openssl enc -aes-N-ctr -K KEY -iv IV`:
//
//   ctr_file -K KEY -iv IV [-in FILE] [-out FILE] [--device-memory SIZE]
//            [--kernel bitsliced|tables] [--offset N --length M]
//
// Range mode (--offset, --length) encrypts bytes [N, N+M) into the same
// bytes of an existing file, so that separate runs over ranges give one
// run's output.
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
//
// Its parts: arguments.h (the command line and key sources), files.h (the
// input and the output), signals.h (signals and standard descriptors),
// run.h (the run on CtrPipeline).
#include <cstdio>
#include <exception>
#include <memory>

#include "arguments.h"
#include "run.h"
#include "signals.h"

int main(int argc, char **argv) {
  using namespace ctr_file;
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
