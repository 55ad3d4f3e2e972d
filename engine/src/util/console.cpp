#include "util/console.hpp"

#include <cerrno>
#include <unistd.h>

namespace orvane::console {
namespace {

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // diagnostics are best effort: a closed descriptor must not fail the caller
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace

void out(std::string_view text) { write_all(STDOUT_FILENO, text); }
void err(std::string_view text) { write_all(STDERR_FILENO, text); }

}  // namespace orvane::console
