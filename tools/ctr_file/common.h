// ctr_file's shared pieces: its failure type, error texts and the
// descriptor owner every part uses.
#ifndef ORNITH_TOOLS_CTR_FILE_COMMON_H
#define ORNITH_TOOLS_CTR_FILE_COMMON_H

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace ctr_file {

// The one failure type: its message is printed, and it exits with 1.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline std::string errno_text(int e = errno) { return std::strerror(e); }
inline std::string quoted(const std::string &s) { return "'" + s + "'"; }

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

}  // namespace ctr_file

#endif  // ORNITH_TOOLS_CTR_FILE_COMMON_H
