#include "fuzz_support.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

// From the sanitizer runtime (its header is not always installed).
extern "C" void __sanitizer_set_report_fd(void* fd);

namespace orvane::fuzz {
namespace {

// The process's real standard error, kept open for sanitizer reports while fd 2 is captured.
int original_stderr() {
  static const int fd = [] {
    int copy = fcntl(2, F_DUPFD_CLOEXEC, 3);
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(copy)));
    return copy;
  }();
  return fd;
}

}  // namespace

StderrCapture::StderrCapture() {
  original_stderr();
  file_ = memfd_create("fuzz-stderr", MFD_CLOEXEC);
  FUZZ_CHECK(file_ >= 0);
  saved_ = dup(2);
  FUZZ_CHECK(saved_ >= 0);
  FUZZ_CHECK(dup2(file_, 2) == 2);
}

StderrCapture::~StderrCapture() {
  dup2(saved_, 2);
  close(saved_);
  close(file_);
}

std::string StderrCapture::text() const {
  std::string out;
  off_t size = lseek(file_, 0, SEEK_END);
  FUZZ_CHECK(size >= 0);
  out.resize(static_cast<size_t>(size));
  FUZZ_CHECK(pread(file_, out.data(), out.size(), 0) == size);
  return out;
}

}  // namespace orvane::fuzz
