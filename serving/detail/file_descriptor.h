// A descriptor owned by one object: closed when that object goes.
#pragma once

#include <unistd.h>

#include <utility>

namespace tolvex {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // The descriptor, no longer closed by this object.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and holds fd. A close that EINTR interrupted is
  // not retried: Linux has released the descriptor already, and its number may be
  // another thread's by then.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace tolvex
