#include "frame/cgi.h"

#include <signal.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "runtime/paths.h"

namespace frame {
namespace {

constexpr std::string_view kFormURLEncoded = "application/x-www-form-urlencoded";
constexpr std::string_view kMultipartFormData = "multipart/form-data";

bool bodyIsParsed(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

// ---- request ---------------------------------------------------------------

std::string_view lookupText(runtime::EnvLookup lookup, const char* name) {
  const char* v = lookup(name);
  return v == nullptr ? std::string_view() : std::string_view(v);
}

// CONTENT_LENGTH is 1*digit (RFC 3875); anything else, a sign included, is
// malformed.
bool parseContentLength(std::string_view text, std::size_t& out) {
  if (text.empty()) return false;
  std::size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    std::size_t d = static_cast<std::size_t>(c - '0');
    if (n > (static_cast<std::size_t>(-1) - d) / 10) return false;
    n = n * 10 + d;
  }
  out = n;
  return true;
}

// ---- URL-encoded text ----------------------------------------------------------

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[nodiscard]] base::Status queryUnescape(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      int hi = i + 2 < in.size() ? hexValue(in[i + 1]) : -1;
      int lo = i + 2 < in.size() ? hexValue(in[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return base::fail("invalid URL escape \"" + std::string(in.substr(i, 3)) + "\"");
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return {};
}

// ---- media types -------------------------------------------------------------

bool isTSpecial(char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != '\0'; }
bool isTokenChar(char c) { return c > 0x20 && c < 0x7f && !isTSpecial(c); }

// Leading Unicode white space, as Go's mime package skips it.
std::string_view trimLeftSpace(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    if (!base::isUnicodeSpace(base::decodeRune(s, next))) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view consumeToken(std::string_view& v) {
  std::size_t n = 0;
  while (n < v.size() && isTokenChar(v[n])) ++n;
  std::string_view token = v.substr(0, n);
  v.remove_prefix(n);
  return token;
}

// A token or a quoted string. A backslash escapes only a special character:
// old browsers send Windows paths with single backslashes.
bool consumeValue(std::string_view& v, std::string& value) {
  value.clear();
  if (v.empty()) return false;
  if (v.front() != '"') {
    value = consumeToken(v);
    return !value.empty();
  }
  for (std::size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') {
      v.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\' && i + 1 < v.size() && isTSpecial(v[i + 1])) {
      value.push_back(v[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return false;
    value.push_back(c);
  }
  return false;
}

bool checkMediaType(std::string_view s) {
  if (consumeToken(s).empty()) return false;
  if (s.empty()) return true;  // a disposition has no subtype
  if (s.front() != '/') return false;
  s.remove_prefix(1);
  return !consumeToken(s).empty() && s.empty();
}

// ---- multipart ---------------------------------------------------------------

struct Header {
  std::string name;  // lower case
  std::string value;
};

std::string_view skipBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::string_view trimBlanks(std::string_view s) {
  s = skipBlanks(s);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A multipart/form-data body (RFC 7578), read the way Go's mime/multipart
// reads it: a preamble before the first delimiter is skipped, lines may end
// in "\n" alone when the first delimiter line does, a delimiter is only a
// delimiter when blanks, a line end or "--" follow it, and text after the
// final delimiter is ignored. The parse is a single pass over the body in
// memory; nothing recurses.
class MultipartReader {
 public:
  MultipartReader(std::string_view body, std::string_view boundary)
      : body_(body), dash_("--" + std::string(boundary)) {}

  [[nodiscard]] base::Status read(page::Form& form) {
    // Preamble and first delimiter.
    while (true) {
      if (pos_ >= body_.size()) return base::fail("multipart: NextPart: EOF");
      std::string_view line = nextLine();
      if (isFinalDelimiter(line)) return {};
      if (isDelimiter(line, /*first=*/true)) break;
    }
    for (int parts = 1;; ++parts) {
      if (parts > kMaxMultipartParts) return base::fail("multipart: too many parts");
      std::vector<Header> headers;
      TRY(readHeaders(headers));
      std::size_t end = 0;
      std::size_t next = 0;
      TRY(findPartEnd(end, next));
      if (end - pos_ > kMaxMultipartPartBytes) return base::fail("multipart: part too large");
      addPart(headers, body_.substr(pos_, end - pos_), form);
      pos_ = next;
      std::string_view line = nextLine();
      if (isFinalDelimiter(line)) return {};
      if (!isDelimiter(line, /*first=*/false)) return base::fail("multipart: expecting a new Part");
    }
  }

 private:
  // The next line with its line end; at the end of the body, what is left.
  std::string_view nextLine() {
    std::size_t nl = body_.find('\n', pos_);
    std::size_t end = nl == std::string_view::npos ? body_.size() : nl + 1;
    std::string_view line = body_.substr(pos_, end - pos_);
    pos_ = end;
    return line;
  }

  bool isDelimiter(std::string_view line, bool first) {
    if (!line.starts_with(dash_)) return false;
    std::string_view rest = skipBlanks(line.substr(dash_.size()));
    if (first && rest == "\n") nl_ = "\n";
    return rest == nl_;
  }

  bool isFinalDelimiter(std::string_view line) const {
    if (!line.starts_with(dash_) || !line.substr(dash_.size()).starts_with("--")) return false;
    std::string_view rest = skipBlanks(line.substr(dash_.size() + 2));
    return rest.empty() || rest == nl_;
  }

  [[nodiscard]] base::Status readHeaders(std::vector<Header>& headers) {
    const std::size_t start = pos_;
    while (true) {
      if (pos_ - start > kMaxMultipartPartBytes) return base::fail("multipart: part header too large");
      std::size_t nl = body_.find('\n', pos_);
      if (nl == std::string_view::npos) return base::fail("multipart: unexpected EOF in part header");
      std::string_view line = body_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) return {};
      if (line.front() == ' ' || line.front() == '\t') {
        if (headers.empty()) return base::fail("multipart: malformed part header");
        headers.back().value.append(" ").append(trimBlanks(line));
        continue;
      }
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return base::fail("multipart: malformed part header");
      std::string_view name = line.substr(0, colon);
      for (char c : name) {
        if (!isTokenChar(c)) return base::fail("multipart: malformed part header");
      }
      if (name.empty()) return base::fail("multipart: malformed part header");
      headers.push_back({std::string(name), std::string(trimBlanks(line.substr(colon + 1)))});
    }
  }

  // Finds where the part's content ends and where its delimiter line starts.
  [[nodiscard]] base::Status findPartEnd(std::size_t& end, std::size_t& next) const {
    // An empty part: the delimiter follows the headers' blank line at once.
    if (body_.substr(pos_).starts_with(dash_) && delimiterFollows(pos_ + dash_.size())) {
      end = next = pos_;
      return {};
    }
    const std::string marker = std::string(nl_) + dash_;
    std::size_t from = pos_;
    while (true) {
      std::size_t at = body_.find(marker, from);
      if (at == std::string_view::npos) return base::fail("multipart: unexpected EOF in part");
      if (delimiterFollows(at + marker.size())) {
        end = at;
        next = at + nl_.size();
        return {};
      }
      from = at + 1;
    }
  }

  bool delimiterFollows(std::size_t after) const {
    if (after >= body_.size()) return true;
    char c = body_[after];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return true;
    return c == '-' && after + 1 < body_.size() && body_[after + 1] == '-';
  }

  static void addPart(const std::vector<Header>& headers, std::string_view content, page::Form& form) {
    const Header* disposition = nullptr;
    for (const Header& h : headers) {
      if (base::equalsAsciiNoCase(h.name, "Content-Disposition")) {
        disposition = &h;
        break;
      }
    }
    if (disposition == nullptr) return;
    base::Result<MediaType> mt = parseMediaType(disposition->value);
    // Like a part without a name: not a form field, not an error.
    if (!mt || mt->type != "form-data") return;
    const std::string* name = mt->param("name");
    if (name == nullptr || name->empty()) return;
    const std::string* filename = mt->param("filename");
    if (filename != nullptr && !filename->empty()) return;
    form.add(*name, std::string(content));
  }

  std::string_view body_;
  std::string dash_;
  std::string_view nl_ = "\r\n";
  std::size_t pos_ = 0;
};

// ---- response ----------------------------------------------------------------

struct StatusText {
  int code;
  std::string_view text;
};
constexpr StatusText kStatusTexts[] = {
    {200, "OK"},
    {204, "No Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {400, "Bad Request"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {413, "Request Entity Too Large"},
    {500, "Internal Server Error"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
};

std::string_view statusText(int code) {
  for (const StatusText& s : kStatusTexts) {
    if (s.code == code) return s.text;
  }
  return {};
}

// A header value must stay on its line.
void appendHeaderValue(std::string& out, std::string_view value) {
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

}  // namespace

base::Result<CgiRequest> readRequestFrom(runtime::EnvLookup lookup, int fd, ReadBody readBody) {
  CgiRequest req;
  req.method = lookupText(lookup, "REQUEST_METHOD");
  if (req.method.empty()) {
    if (lookup("REQUEST_METHOD") == nullptr && lookup("GATEWAY_INTERFACE") == nullptr) {
      return base::fail("cgi: no REQUEST_METHOD in environment");
    }
    // A web server's request all the same: it gets the answer of a
    // malformed one, never none. Its body is not read (no method parses one).
    req.methodMissing = true;
  }
  req.query = lookupText(lookup, "QUERY_STRING");
  req.contentType = lookupText(lookup, "CONTENT_TYPE");
  if (const char* v = lookup("HTTP_ORIGIN")) req.origin = v;
  if (const char* v = lookup("HTTP_SEC_FETCH_SITE")) req.secFetchSite = v;
  if (const char* v = lookup("HTTP_SEC_FETCH_MODE")) req.secFetchMode = v;
  if (const char* v = lookup("HTTP_SEC_FETCH_DEST")) req.secFetchDest = v;
  if (const char* v = lookup("HTTP_X_TRIM_ISADMIN")) req.nasAdmin = v;
  if (const char* v = lookup("HTTP_IF_NONE_MATCH")) req.ifNoneMatch = v;
  req.host = lookupText(lookup, "HTTP_HOST");
  const std::string_view https = lookupText(lookup, "HTTPS");
  req.https = base::equalsAsciiNoCase(https, "on") || https == "1";
  req.scriptName = lookupText(lookup, "SCRIPT_NAME");
  std::size_t length = 0;
  if (std::string_view text = lookupText(lookup, "CONTENT_LENGTH"); !text.empty()) {
    // Still a request: it gets the answer of a malformed one, never none.
    if (!parseContentLength(text, length)) {
      req.contentLengthMalformed = true;
      return req;
    }
  }
  if (length == 0 || !bodyIsParsed(req.method) || readBody == ReadBody::no) return req;
  if (length > kMaxBodyBytes) {
    req.bodyTooLarge = true;
    return req;
  }
  req.body.resize(length);
  std::size_t got = 0;
  while (got < length) {
    ssize_t n = ::read(fd, req.body.data() + got, length - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      req.bodyUnreadable = true;
      break;
    }
    if (n == 0) break;  // the server sent less than it announced
    got += static_cast<std::size_t>(n);
  }
  req.body.resize(got);
  return req;
}

base::Result<CgiRequest> readRequest(ReadBody readBody) {
  return readRequestFrom([](const char* name) -> const char* { return std::getenv(name); }, STDIN_FILENO,
                         readBody);
}

const std::string* MediaType::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return &v;
  }
  return nullptr;
}

base::Result<MediaType> parseMediaType(std::string_view text) {
  MediaType mt;
  std::size_t semi = text.find(';');
  std::string_view typePart = text.substr(0, semi);
  mt.type = base::trim(base::toLower(typePart));
  if (!checkMediaType(mt.type)) return base::fail("mime: invalid media type");
  std::string_view v = text.substr(typePart.size());
  std::string value;
  while (true) {
    v = trimLeftSpace(v);
    if (v.empty()) break;
    std::string_view rest = v;
    if (rest.front() != ';') return base::fail("mime: invalid media parameter");
    rest = trimLeftSpace(rest.substr(1));
    std::string_view key = consumeToken(rest);
    if (key.empty()) {
      // A trailing ";" is tolerated.
      if (base::trim(v) == ";") break;
      return base::fail("mime: invalid media parameter");
    }
    rest = trimLeftSpace(rest);
    if (rest.empty() || rest.front() != '=') return base::fail("mime: invalid media parameter");
    rest = trimLeftSpace(rest.substr(1));
    if (!consumeValue(rest, value)) return base::fail("mime: invalid media parameter");
    std::string name = base::toLower(key);
    if (mt.param(name) != nullptr) return base::fail("mime: duplicate parameter name");
    mt.params.emplace_back(std::move(name), value);
    v = rest;
  }
  return mt;
}

base::Status parseURLEncoded(std::string_view text, page::Form& form, int maxFields) {
  std::string key;
  std::string value;
  int fields = 0;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Semicolons used to separate pairs too; taking them silently would
    // read a request differently from a proxy in front of us.
    if (pair.find(';') != std::string_view::npos) return base::fail("invalid semicolon separator in query");
    if (pair.empty()) continue;
    if (maxFields > 0 && ++fields > maxFields) return base::fail("too many form fields");
    std::size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    TRY(queryUnescape(rawKey, key));
    TRY(queryUnescape(rawValue, value));
    form.add(key, value);
  }
  return {};
}

base::Result<page::Form> parseForm(const CgiRequest& req) {
  page::Form form;
  if (req.methodMissing) return base::fail("cgi: no request method");
  if (req.contentLengthMalformed) return base::fail("cgi: malformed CONTENT_LENGTH");
  if (bodyIsParsed(req.method)) {
    // No content type reads as application/octet-stream: body not parsed.
    std::string_view contentType = req.contentType;
    if (contentType.empty()) contentType = "application/octet-stream";
    base::Result<MediaType> mt = parseMediaType(contentType);
    if (!mt) return std::unexpected(mt.error());
    if (mt->type == kFormURLEncoded) {
      if (req.bodyTooLarge || req.body.size() > kMaxFormBodyBytes) return base::fail("http: POST too large");
      if (req.bodyUnreadable) return base::fail("cgi: request body unreadable");
      TRY(parseURLEncoded(req.body, form, kMaxFormFields));
    } else if (mt->type == kMultipartFormData) {
      const std::string* boundary = mt->param("boundary");
      if (boundary == nullptr || boundary->empty()) return base::fail("no multipart boundary param in Content-Type");
      if (req.bodyTooLarge || req.body.size() > kMaxMultipartBodyBytes) {
        return base::fail("multipart: message too large");
      }
      if (req.bodyUnreadable) return base::fail("cgi: request body unreadable");
      TRY(MultipartReader(req.body, *boundary).read(form));
    }
  }
  form.markBodyEnd();
  TRY(parseURLEncoded(req.query, form));
  return form;
}

std::string formatHead(const page::Response& resp) {
  std::string out;
  out.reserve(256);
  out.append("Status: ").append(std::to_string(resp.status));
  if (std::string_view text = statusText(resp.status); !text.empty()) out.append(" ").append(text);
  out.append("\r\n");
  for (const auto& [name, value] : resp.headers) {
    out.append(name).append(": ");
    appendHeaderValue(out, value);
    out.append("\r\n");
  }
  out.append("\r\n");
  return out;
}

std::string formatResponse(const page::Response& resp) { return formatHead(resp) + resp.body; }

page::Response errorResponse(int status, std::string_view text) {
  // Before the request is known: no more than the type and that it is one.
  page::Response resp;
  resp.status = status;
  resp.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  resp.body.append(text).append("\n");
  return resp;
}

base::Status writeResponse(const page::Response& resp) {
  // The head and the page go out together, the page not copied behind the
  // head: one system call for all of an answer that the pipe takes whole.
  const std::string head = formatHead(resp);
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(resp.body.data()), resp.body.size()}};
  // A server that has gone away must not kill the process with SIGPIPE
  // before the failure reaches the log. Blocking it here, rather than
  // ignoring it process-wide, keeps the disposition that programs we start
  // inherit unchanged.
  sigset_t pipeSet;
  sigset_t oldSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
  int err = 0;
  iovec* next = parts;
  int left = parts[1].iov_len > 0 ? 2 : 1;
  while (left > 0) {
    ssize_t n = ::writev(STDOUT_FILENO, next, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    // A partial write: skip what went out, part by part.
    auto done = static_cast<std::size_t>(n);
    while (left > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --left;
    }
    if (left > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  if (err == EPIPE && !sigismember(&oldSet, SIGPIPE)) {
    // Take the pending SIGPIPE before unblocking it.
    const timespec zero{};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
  if (err != 0) return base::fail(std::string("write standard output: ") + std::strerror(err));
  return {};
}

}  // namespace frame
