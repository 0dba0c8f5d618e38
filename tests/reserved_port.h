// A loopback port that refuses every connection for as long as this object
// lives: bound, never listening, so a connect meets a reset at once.
//
// A port that a test only closed is free again: tests run side by side, and
// the next listener that another test asks the kernel for may get it. A
// request or a client's retry that was meant to be refused then reaches
// that listener: the one test sees an answer where it wanted a refusal, the
// other a request it never made.
//
//   testutil::ReservedPort refused;
//   runtime::setAPIBasesForTest({refused.url()});
//
//   ::close(listener);                          // the node goes away,
//   testutil::ReservedPort gone(listenerPort);  // and its port stays ours
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>

namespace testutil {

class ReservedPort {
 public:
  // A port of the kernel's choosing.
  ReservedPort() : ReservedPort(0) {}

  // This port, typically one a listener of this test has just given up:
  // the connections it had may linger in TIME_WAIT, which SO_REUSEADDR lets
  // the port be bound over (and which only an explicit bind of the same
  // port could share; the kernel never hands it out while it is bound).
  explicit ReservedPort(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      ADD_FAILURE() << "socket for a reserved port failed";
      return;
    }
    if (port != 0) {
      const int on = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot reserve loopback port " << port;
      return;
    }
    port_ = ntohs(addr.sin_port);
  }

  ~ReservedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReservedPort(ReservedPort&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), port_(std::exchange(other.port_, 0)) {}
  ReservedPort& operator=(ReservedPort&& other) noexcept {
    std::swap(fd_, other.fd_);
    std::swap(port_, other.port_);
    return *this;
  }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return "http://" + address(); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace testutil
