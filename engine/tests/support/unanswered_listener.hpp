// A loopback listener whose accept queue is full: a further connection attempt gets no answer
// until the attempt's own time limit ends it.
#pragma once

#include <string>

namespace orvane::testing {

class UnansweredListener {
 public:
  // Throws when the listener cannot be set up.
  UnansweredListener();
  ~UnansweredListener();
  UnansweredListener(const UnansweredListener&) = delete;
  UnansweredListener& operator=(const UnansweredListener&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int listener_ = -1;
  int fillers_[3] = {-1, -1, -1};
  int port_ = 0;
};

}  // namespace orvane::testing
