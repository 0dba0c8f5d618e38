// The CGI/1.1 adapter: the request from the environment and standard input,
// form parsing, and the answer on standard output.
//
// readRequest fails when the environment does not describe a CGI request
// (neither REQUEST_METHOD nor GATEWAY_INTERFACE: a run from a shell). A
// request whose REQUEST_METHOD is missing or empty is marked, and parseForm
// then fails, so that it is answered as malformed. A malformed CONTENT_LENGTH (a sign, anything but digits,
// more than fits) leaves the body unread and marks the request, and
// parseForm then fails, so that it is answered as malformed. It reads the body only for
// POST, PUT and PATCH, the methods whose body is parsed, never more than
// CONTENT_LENGTH bytes and never more than kMaxBodyBytes: a longer body is
// left unread and marked, and parseForm then fails. A body that cannot be
// read is marked the same way; a short one is taken as it is.
//
// parseForm puts the body's values before the query's. The body counts for
// POST, PUT and PATCH when its type is application/x-www-form-urlencoded or
// multipart/form-data (with a boundary); of any other type it is ignored,
// but a Content-Type that is not a well-formed media type is an error. Text
// is URL-decoded the way Go's url.ParseQuery does it: "&" separates pairs, a
// ";" anywhere is an error, "+" is a blank, a bad percent-escape is an
// error, a name without "=" has the empty value. Of a multipart body only
// the fields without a file name are taken; file parts are skipped (the page
// has no file input). A URL-encoded body may hold at most kMaxFormFields
// fields, as a multipart body at most kMaxMultipartParts parts: the page
// sends a handful, and each field costs a string pair. The request cycle
// answers every failure alike, so the error texts only help a developer.
//
// Besides the form, readRequest keeps what the request cycle needs to judge
// where a request came from (Origin, Sec-Fetch-Site, Host, HTTPS) and the
// script's own address (SCRIPT_NAME), which the page posts back to.
//
// The answer's lines end in CR LF.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "page/form.h"
#include "frame/request.h"

namespace frame {

inline constexpr std::size_t kMaxFormBodyBytes = 10u << 20;       // URL-encoded
inline constexpr std::size_t kMaxMultipartBodyBytes = 10u << 20;  // whole multipart body
inline constexpr std::size_t kMaxMultipartPartBytes = 1u << 20;   // one part's value
inline constexpr int kMaxMultipartParts = 1000;
inline constexpr int kMaxFormFields = 1000;  // URL-encoded body
inline constexpr std::size_t kMaxBodyBytes = kMaxMultipartBodyBytes;

struct CgiRequest {
  std::string method;
  std::string query;
  std::string contentType;
  std::string body;
  bool bodyTooLarge = false;
  bool bodyUnreadable = false;
  bool contentLengthMalformed = false;
  bool methodMissing = false;  // REQUEST_METHOD missing or empty
  // Request headers; an absent header is nullopt, an empty one "".
  std::optional<std::string> origin;        // HTTP_ORIGIN
  std::optional<std::string> secFetchSite;  // HTTP_SEC_FETCH_SITE
  std::optional<std::string> secFetchMode;  // HTTP_SEC_FETCH_MODE
  std::optional<std::string> secFetchDest;  // HTTP_SEC_FETCH_DEST
  // The NAS front end's word on the signed-in NAS user (X-Trim-Isadmin),
  // when it passes one.
  std::optional<std::string> nasAdmin;      // HTTP_X_TRIM_ISADMIN
  // The validators of what the client holds (a view's ETag).
  std::optional<std::string> ifNoneMatch;   // HTTP_IF_NONE_MATCH
  std::string host;                         // HTTP_HOST
  bool https = false;                       // HTTPS is "on" or "1"
  std::string scriptName;                   // SCRIPT_NAME
};

// Whether to read the body: an answer that ignores the request need not.
enum class ReadBody { yes, no };

// Reads the request from the process environment and fd 0.
[[nodiscard]] base::Result<CgiRequest> readRequest(ReadBody readBody = ReadBody::yes);
// Same, from given values (tests). lookup returns nullptr for unset names.
[[nodiscard]] base::Result<CgiRequest> readRequestFrom(const char* (*lookup)(const char* name), int fd,
                                                       ReadBody readBody = ReadBody::yes);

// A media type as a Content-Type or Content-Disposition header gives it:
// the type in lower case, parameter names in lower case. Malformed text
// (no type, a stray character, a duplicate parameter) is an error.
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  // The parameter's value; nullptr when absent.
  const std::string* param(std::string_view name) const;
};
[[nodiscard]] base::Result<MediaType> parseMediaType(std::string_view text);

// Query string, plus the body for POST, PUT and PATCH.
[[nodiscard]] base::Result<page::Form> parseForm(const CgiRequest& req);
// maxFields > 0: more non-empty fields than that is an error.
[[nodiscard]] base::Status parseURLEncoded(std::string_view text, page::Form& form, int maxFields = 0);

// "Status: 200 OK", the headers and an empty line.
std::string formatHead(const page::Response& resp);
// The head and the body.
std::string formatResponse(const page::Response& resp);
// The standard error answer: status, text/plain, nosniff, text + newline.
page::Response errorResponse(int status, std::string_view text);
// Writes the head and the body to fd 1 with one writev (more only when the
// pipe takes a part); fails when it cannot be flushed.
[[nodiscard]] base::Status writeResponse(const page::Response& resp);

}  // namespace frame
