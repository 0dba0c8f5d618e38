// The CGI/1.1 adapter: the request from the environment and standard input,
// form parsing, and the answer on standard output.
//
// readRequest fails when the environment does not describe a CGI request (no
// REQUEST_METHOD) or CONTENT_LENGTH is malformed. It never reads more than
// CONTENT_LENGTH bytes, and never more than kMaxBodyBytes: a longer body is
// left unread and marked, and parseForm then fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "frame/form.h"
#include "frame/request.h"

namespace frame {

inline constexpr std::size_t kMaxFormBodyBytes = 10u << 20;       // URL-encoded
inline constexpr std::size_t kMaxMultipartBodyBytes = 10u << 20;  // whole multipart body
inline constexpr std::size_t kMaxMultipartPartBytes = 1u << 20;   // one part's value
inline constexpr int kMaxMultipartParts = 1000;
inline constexpr std::size_t kMaxBodyBytes = kMaxMultipartBodyBytes;

struct CgiRequest {
  std::string method;
  std::string query;
  std::string contentType;
  std::string body;
  bool bodyTooLarge = false;
};

// Reads the request from the process environment and fd 0.
[[nodiscard]] base::Result<CgiRequest> readRequest();
// Same, from given values (tests). lookup returns nullptr for unset names.
[[nodiscard]] base::Result<CgiRequest> readRequestFrom(const char* (*lookup)(const char* name), int fd);

// Query string, plus the body for POST, PUT and PATCH.
[[nodiscard]] base::Result<Form> parseForm(const CgiRequest& req);
[[nodiscard]] base::Status parseURLEncoded(std::string_view text, Form& form);

// "Status: 200 OK", the headers, an empty line and the body.
std::string formatResponse(const Response& resp);
// The standard error answer: status, text/plain, nosniff, text + newline.
Response errorResponse(int status, std::string_view text);
// Writes all of it to fd 1; fails when it cannot be flushed.
[[nodiscard]] base::Status writeResponse(const Response& resp);

}  // namespace frame
