// A loopback receiver for the alert tests: plain HTTP on 127.0.0.1 that
// records every request whole (method, target, the headers that matter,
// body) and answers as the test says.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/test_server.h"

namespace alert::testing {

struct Arrived {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // Content-Type, Title, Expect, when sent
  std::string body;
};

class Receiver {
 public:
  using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;
  explicit Receiver(Answer answer = ok(200, "{}")) : answer_(std::move(answer)) {
    service::testing::bypassProxies();
    server_ = std::make_unique<service::testing::TestServer>([this](httplib::Server& s) {
      auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        Arrived a{req.method, req.target, {}, req.body};
        for (const char* name : {"Content-Type", "Title", "Expect"}) {
          if (req.has_header(name)) a.headers[name] = req.get_header_value(name);
        }
        {
          std::lock_guard lock(mu_);
          arrived_.push_back(std::move(a));
        }
        answer_(req, res);
      };
      s.Post(".*", handler);
      s.Get(".*", handler);
    });
  }
  static Answer ok(int status, std::string body) {
    return [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    };
  }
  std::string base() const { return server_->base(); }
  std::vector<Arrived> arrived() const {
    std::lock_guard lock(mu_);
    return arrived_;
  }

 private:
  Answer answer_;
  mutable std::mutex mu_;
  std::vector<Arrived> arrived_;
  std::unique_ptr<service::testing::TestServer> server_;
};

}  // namespace alert::testing
