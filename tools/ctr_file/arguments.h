// ctr_file's arguments and key sources: the command line, and keys and
// counter blocks given as hex or read from file:PATH, fd:N or env:VAR.
#ifndef ORNITH_TOOLS_CTR_FILE_ARGUMENTS_H
#define ORNITH_TOOLS_CTR_FILE_ARGUMENTS_H

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "modes.h"

namespace ctr_file {

// The longest key or counter text a file:, fd: or env: source may give.
constexpr size_t kMaxSecretText = 1024;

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

// The largest byte offset in a file (off_t's), which a range may reach.
constexpr unsigned long long kMaxFileOffset = INT64_MAX;

struct Options {
  Secret key, iv;
  Secret key_text;  // the last hex -K, taken from argv at start
  std::string in = "-", out = "-";
  size_t device_memory = 0;  // 0: a share of the free device memory
  ornith::Kernel kernel = ornith::kDefaultKernel;
  // Range mode (--offset, --length): bytes [offset, offset + length).
  bool range = false;
  unsigned long long offset = 0, length = 0;
};

// take_hex_keys copies every hex -K value out of argv (the last one into
// |key|) and blanks it there with zeros, as openssl enc does, before
// anything else runs.
void take_hex_keys(int argc, char **argv, Secret *key);

// parse_args fills |o| (its key already taken from argv); returns -1 to go
// on, else the exit status (0 after --help, 2 after printing why an
// argument is invalid and the usage). Throws Failure when a key source
// cannot be read or the help cannot be written.
int parse_args(int argc, char **argv, Options *o);

}  // namespace ctr_file

#endif  // ORNITH_TOOLS_CTR_FILE_ARGUMENTS_H
