// Loopback stand-ins for the service's API in tests: a cpp-httplib server on
// an ephemeral 127.0.0.1 port that records what it receives, plus sockets
// that refuse connections or never answer, and plain listeners that stand
// for a node.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace service::testing {

struct Received {
  std::string method;
  std::string target;  // path and query exactly as sent
  std::string userAgent;
  std::string contentType;
  std::string body;
};

class TestServer {
 public:
  // routes installs the handlers; it runs before the server accepts. With
  // a port the server takes that one (port() is -1, and the test fails,
  // when it cannot).
  explicit TestServer(const std::function<void(httplib::Server&)>& routes, int port = 0) {
    routes(server_);
    // Post-routing runs before the answer is written, so a request is on
    // record by the time the client has its answer.
    server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      received_.push_back({req.method, req.target, req.get_header_value("User-Agent"),
                           req.get_header_value("Content-Type"), req.body});
    });
    if (port == 0) {
      port_ = server_.bind_to_any_port("127.0.0.1");
    } else {
      port_ = server_.bind_to_port("127.0.0.1", port) ? port : -1;
    }
    if (port_ <= 0) {
      ADD_FAILURE() << "the stand-in cannot listen on 127.0.0.1:" << port;
      return;
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~TestServer() {
    if (!thread_.joinable()) return;
    // stop() is a no-op until the listening loop has started.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_.stop();
    thread_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::vector<Received> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Received> received_;
};

// curl honours proxy variables even for 127.0.0.1; a proxy set in the
// environment must not carry a test's requests off the machine.
inline void bypassProxies() {
  ::setenv("NO_PROXY", "*", 1);
  ::setenv("no_proxy", "*", 1);
}

// Every request gets this status and body.
inline std::function<void(httplib::Server&)> answerAll(int status, std::string body) {
  return [status, body](httplib::Server& s) {
    auto handler = [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    };
    s.Get(".*", handler);
    s.Post(".*", handler);
  };
}

// A TCP socket on an ephemeral 127.0.0.1 port, listening with the backlog
// (a negative one: only bound, so connections are refused), with more
// socket flags if given (SOCK_NONBLOCK). Only the test accepts on it. The
// socket, or -1 after failing the test.
inline int bindLoopback(int& port, int backlog = 8, int flags = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      (backlog >= 0 && ::listen(fd, backlog) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot bind a loopback port";
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// A loopback TCP port that is bound but not listening (connections are
// refused), or listening with nobody accepting (requests are never answered).
class RawPort {
 public:
  enum class Mode { refuse, neverAnswer };
  explicit RawPort(Mode mode) : fd_(bindLoopback(port_, mode == Mode::neverAnswer ? 8 : -1)) {}
  ~RawPort() { ::close(fd_); }
  RawPort(const RawPort&) = delete;
  RawPort& operator=(const RawPort&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  int fd_ = -1;
};

}  // namespace service::testing
