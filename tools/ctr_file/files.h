// ctr_file's input and output files: outputs as the shell means them (a
// regular file replaced atomically keeping its mode, owner and group, a
// file with other hard links split from them; devices, FIFOs, sockets and
// descriptors written in place) and inputs read as they are given.
#ifndef ORNITH_TOOLS_CTR_FILE_FILES_H
#define ORNITH_TOOLS_CTR_FILE_FILES_H

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "common.h"

namespace ctr_file {

// Input: the input named on the command line ("-": standard input; one of
// the process's own descriptors, as /dev/stdin, read on from where it is).
// The constructor throws Failure when it cannot be opened, read and close
// on a read or close error.
class Input {
 public:
  explicit Input(const std::string &path);
  // Input(path, offset, length): bytes [offset, offset + length) of it,
  // read by position (pread). The input must seek and hold them all, or
  // the constructor throws Failure saying so (a FIFO without a writer
  // too, at once).
  Input(const std::string &path, unsigned long long offset, unsigned long long length);
  // read fills |buffer| with up to |n| bytes, fewer only at the end.
  size_t read(unsigned char *buffer, size_t n);
  size_t size() const { return size_; }  // 0 when unknown (not a file)
  // close closes a named input (standard input stays open).
  void close();

 private:
  std::string name_;
  Fd own_;  // a named input; standard input stays open
  int fd_ = -1;
  size_t size_ = 0;
  bool range_ = false;  // read by position, from at_, left_ bytes more
  unsigned long long at_ = 0, left_ = 0;

  void open_input(const std::string &path, int flags);
  void select_range(unsigned long long offset, unsigned long long length);
};

// RangeOutput: an existing regular file, opened without truncation, into
// which write puts the bytes from |offset| on by position (pwrite), as
// range mode writes its part of a whole run's output. The constructor
// throws Failure for a missing output or one that is not a regular file,
// write and commit (which syncs and closes it) for a failed write.
class RangeOutput {
 public:
  RangeOutput(const std::string &path, unsigned long long offset);
  void write(const unsigned char *data, size_t n);
  void commit();

 private:
  std::string name_;
  Fd fd_;
  unsigned long long at_;
};

// Output: standard output or another output written in place, or a regular
// file replaced by a temporary one beside it that commit() renames;
// destroyed uncommitted, it removes the temporary file. The constructor,
// write and commit throw Failure naming the output and what failed.
class Output {
 public:
  explicit Output(const std::string &path);
  ~Output();
  void write(const unsigned char *data, size_t n);
  void commit();

 private:
  void resolve();
  void open_socket(const std::string &at);
  void create_temporary(const struct stat *existing);
  void keep_owner_and_mode();

  std::string path_, name_;
  int fd_ = -1;          // what is written: own_, or standard output
  Fd own_;               // an output opened here (in place or temporary)
  Fd dir_;               // the directory of a replaced file; none in place
  std::string final_;    // the replaced file's name in dir_
  bool named_ = false;   // the temporary has a name (g_partial.name)
  bool existed_ = false;
  struct stat old_ = {}; // the file replaced, when it existed
};

}  // namespace ctr_file

#endif  // ORNITH_TOOLS_CTR_FILE_FILES_H
