// ctr_file's input and output files (files.h).
#include "files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "signals.h"

namespace ctr_file {

namespace {

using Clock = std::chrono::steady_clock;

// Symbolic links followed to find the output, as the kernel's own limit.
constexpr int kMaxLinks = 40;
// Tries at a temporary name that is not taken.
constexpr int kNameTries = 100;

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

}  // namespace

Input::Input(const std::string &path) { open_input(path, 0); }

Input::Input(const std::string &path, unsigned long long offset, unsigned long long length) {
  // O_NONBLOCK: a FIFO is opened without waiting for a writer, and then
  // refused as one that cannot seek.
  open_input(path, O_NONBLOCK);
  select_range(offset, length);
}

// open_input opens |path| (with |flags| beside O_RDONLY) or takes the
// descriptor it names.
void Input::open_input(const std::string &path, int flags) {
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
    own_.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | flags));
    if (own_.get() < 0) throw Failure("cannot open input " + name_ + ": " + errno_text());
    fd_ = own_.get();
  }
  struct stat st;
  if (fstat(fd_, &st) != 0) throw Failure("cannot read " + name_ + ": " + errno_text());
  if (S_ISREG(st.st_mode)) size_ = static_cast<size_t>(st.st_size);
}

// select_range takes the range of a regular file or block device, whose
// size it finds without moving the descriptor's offset (which it may share
// with other processes).
void Input::select_range(unsigned long long offset, unsigned long long length) {
  struct stat st;
  if (fstat(fd_, &st) != 0) throw Failure("cannot read " + name_ + ": " + errno_text());
  off_t end = st.st_size;
  if (S_ISBLK(st.st_mode)) {
    const off_t at = lseek(fd_, 0, SEEK_CUR);
    end = at < 0 ? -1 : lseek(fd_, 0, SEEK_END);
    if (end < 0 || lseek(fd_, at, SEEK_SET) < 0) throw Failure("cannot read " + name_ + ": " + errno_text());
  } else if (!S_ISREG(st.st_mode)) {
    throw Failure("cannot read a range of " + name_ + ": it cannot seek (not a file or block device)");
  }
  const unsigned long long size = static_cast<unsigned long long>(end);
  if (offset >= size || length > size - offset)
    throw Failure("cannot read bytes " + std::to_string(offset) + " to " + std::to_string(offset + length) +
                  " of " + name_ + ": it has " + std::to_string(size) + " bytes");
  range_ = true;
  at_ = offset;
  left_ = length;
  size_ = static_cast<size_t>(length);
}

void Input::close() {
  if (own_.close() != 0) throw Failure("cannot close " + name_ + ": " + errno_text());
}

size_t Input::read(unsigned char *buffer, size_t n) {
  if (range_ && n > left_) n = static_cast<size_t>(left_);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = range_ ? ::pread(fd_, buffer + got, n - got, static_cast<off_t>(at_ + got))
                             : ::read(fd_, buffer + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw Failure("cannot read " + name_ + ": " + errno_text());
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  at_ += got;
  left_ -= range_ ? got : 0;
  return got;
}

RangeOutput::RangeOutput(const std::string &path, unsigned long long offset)
    : name_(quoted(path)), at_(offset) {
  const std::string not_regular = "cannot write a range of " + name_ + ": not a regular file";
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) throw Failure(not_regular);
  // O_NONBLOCK: a FIFO put in its place meanwhile fails at once (ENXIO)
  // rather than wait for a reader; a regular file ignores it.
  fd_.reset(open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd_.get() < 0 && errno == ENOENT)
    throw Failure("cannot open output " + name_ + ": " + errno_text() +
                  " (a range is written into an existing file: create it first, as truncate -s SIZE does)");
  if (fd_.get() < 0) throw Failure("cannot open output " + name_ + ": " + errno_text());
  if (fstat(fd_.get(), &st) != 0) throw Failure("cannot write " + name_ + ": " + errno_text());
  if (!S_ISREG(st.st_mode)) throw Failure(not_regular);
}

void RangeOutput::write(const unsigned char *data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd_.get(), data, n, static_cast<off_t>(at_));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) throw Failure("cannot write " + name_ + ": " + errno_text());
    data += w;
    n -= static_cast<size_t>(w);
    at_ += static_cast<unsigned long long>(w);
  }
}

void RangeOutput::commit() {
  if (fsync(fd_.get()) != 0 || fd_.close() != 0) throw Failure("cannot write " + name_ + ": " + errno_text());
}

Output::Output(const std::string &path) : path_(path) {
  if (path == "-") {
    need_stream(1, "cannot write standard output");
    fd_ = STDOUT_FILENO;
    name_ = "standard output";
    return;
  }
  name_ = quoted(path);
  // No file has the empty name (open(2) says ENOENT, as GNU tools report).
  if (path.empty()) throw Failure("cannot create output " + name_ + ": " + errno_text(ENOENT));
  resolve();
}

Output::~Output() {
  if (dir_.get() >= 0) {
    std::lock_guard<std::mutex> hold(g_partial.lock);
    if (!g_partial.name.empty() && unlinkat(dir_.get(), g_partial.name.c_str(), 0) != 0)
      std::fprintf(stderr, "ctr_file: cannot remove the partial output %s: %s\n",
                   g_partial.name.c_str(), errno_text().c_str());
    g_partial.name.clear();
  }
}

void Output::write(const unsigned char *data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd_, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) throw Failure("cannot write " + name_ + ": " + errno_text());
    data += w;
    n -= static_cast<size_t>(w);
  }
}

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

namespace {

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

}  // namespace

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

}  // namespace ctr_file
