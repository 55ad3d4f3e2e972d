/*
 * Creates a loopback listener with a backlog of 0 that is never accepted on. It then opens three
 * non-blocking connections to it that fill its accept queue, so later connection attempts get no
 * answer. The destructor closes the fillers and the listener.
 */
#include "support/unanswered_listener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace orvane::testing {

UnansweredListener::UnansweredListener() {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // The address starts with port 0, so bind picks a free port; getsockname writes that port back
  // into address, which the fillers then connect to.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // On any setup failure the socket is closed before throwing, so the object never exists half
    // made.
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("listener setup failed");
  }
  port_ = ntohs(address.sin_port);
  // Never accepted; non-blocking, since the last of them already waits unanswered.
  for (int& filler : fillers_) {
    filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(filler, reinterpret_cast<sockaddr*>(&address), length);
  }
}

UnansweredListener::~UnansweredListener() {
  for (int filler : fillers_) {
    if (filler >= 0) ::close(filler);
  }
  ::close(listener_);
}

}  // namespace orvane::testing
