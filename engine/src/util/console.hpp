// Console diagnostics: single lines written straight to file descriptor 1 or 2 with write(2),
// never through a buffered stream (and so never through Python's sys.stdout when embedded).
#pragma once

#include <string_view>

namespace orvane::console {

// Writes `text` to standard output in as few write(2) calls as the kernel allows. Thread-safe.
void out(std::string_view text);
// Writes `text` to standard error. Thread-safe.
void err(std::string_view text);

}  // namespace orvane::console
