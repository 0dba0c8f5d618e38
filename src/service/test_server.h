// Loopback stand-ins for the service's API in tests: a cpp-httplib server on
// an ephemeral 127.0.0.1 port that records what it receives, plus sockets
// that refuse connections or never answer.
#pragma once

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
  // routes installs the handlers; it runs before the server accepts.
  explicit TestServer(const std::function<void(httplib::Server&)>& routes) {
    routes(server_);
    // Post-routing runs before the answer is written, so a request is on
    // record by the time the client has its answer.
    server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      received_.push_back({req.method, req.target, req.get_header_value("User-Agent"),
                           req.get_header_value("Content-Type"), req.body});
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~TestServer() {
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

// A loopback TCP port that is bound but not listening (connections are
// refused), or listening with nobody accepting (requests are never answered).
class RawPort {
 public:
  enum class Mode { refuse, neverAnswer };
  explicit RawPort(Mode mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (mode == Mode::neverAnswer) ::listen(fd_, 8);
  }
  ~RawPort() { ::close(fd_); }
  RawPort(const RawPort&) = delete;
  RawPort& operator=(const RawPort&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace service::testing
