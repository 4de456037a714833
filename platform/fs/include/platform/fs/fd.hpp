// An owned file descriptor: closed when the owner goes, on every path out.
#pragma once

#include <unistd.h>

namespace platform::fs {

class Fd {
 public:
  // Takes `fd`; a negative value (a failed open) owns nothing.
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }

  [[nodiscard]] int get() const { return fd_; }

  // Closes now and reports the result: some file systems (NFS) only report
  // a failed write at close.
  [[nodiscard]] bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

}  // namespace platform::fs
