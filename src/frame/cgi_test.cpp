/*
 * Checks the CGI adapter in two halves: parsing, on strings and hand-built requests, and input and
 * output, on real pipes. Many tests walk a table of cases and name the current one with
 * SCOPED_TRACE, so that a failure shows which row broke. The reading tests point the global g_env
 * at an environment before they call readRequestFrom, whose lookup is a plain function pointer and
 * can carry no state; what is left in the pipe afterwards proves how much was consumed. The
 * writing tests redirect descriptor 1 of the whole process, which must be restored before the pipe
 * can be read to its end.
 */
#include "frame/cgi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace frame {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// No maxFields is passed, so the field cap stays off here. Only the first "=" splits a pair:
// "a==b" gives the value "=b". An empty pair between two "&" vanishes, but "=v" is kept under an
// empty name. The semicolon is refused only in the raw text; "%3B" decodes to one and is fine.
TEST(ParseURLEncoded, ReadsPairsLikeAQueryString) {
  struct Case {
    const char* in;
    bool ok;
    Pairs want;
  };
  const Case cases[] = {
      {"", true, {}},
      {"a=1&b=2", true, {{"a", "1"}, {"b", "2"}}},
      {"a=1&a=2", true, {{"a", "1"}, {"a", "2"}}},
      {"flag", true, {{"flag", ""}}},
      {"=v", true, {{"", "v"}}},
      {"a==b", true, {{"a", "=b"}}},
      {"&&a=1&", true, {{"a", "1"}}},
      {"a+b=c+d", true, {{"a b", "c d"}}},
      {"k%20ey=%41%2b%2B%3d", true, {{"k ey", "A++="}}},
      {"name=%E4%BD%A0%e5%a5%bd", true, {{"name", "你好"}}},
      {"raw=你好", true, {{"raw", "你好"}}},
      {"a=%zz", false, {}},
      {"a=%4", false, {}},
      {"a=%", false, {}},
      {"%g1=v", false, {}},
      {"a=1;b=2", false, {}},
      {"a=1&b;=2", false, {}},
      {";", false, {}},
      {"a=%3B", true, {{"a", ";"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    page::Form form;
    base::Status st = parseURLEncoded(c.in, form);
    // The form is compared on success only: nothing here fixes what it holds after a failed parse,
    // which may have added some pairs before the bad one.
    ASSERT_EQ(st.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(form.values(), c.want);
    }
  }
}

// In a quoted value a backslash escapes a quote, but one before a letter stays, so that a file
// name such as C:\dir\f.txt survives. Parameter names are compared after lowering, which makes
// "a=1; A=2" a duplicate. A type needs no slash ("form-data"), since Content-Disposition goes
// through the same parser. An empty value is allowed only in quotes.
TEST(ParseMediaType, ParsesTypeAndParameters) {
  struct Case {
    const char* in;
    bool ok;
    const char* type;
    Pairs params;
  };
  const Case cases[] = {
      {"text/html", true, "text/html", {}},
      {" Application/X-WWW-Form-URLEncoded ", true, "application/x-www-form-urlencoded", {}},
      {"text/plain; Charset=UTF-8", true, "text/plain", {{"charset", "UTF-8"}}},
      {"multipart/form-data;boundary=\"a b;c\"", true, "multipart/form-data", {{"boundary", "a b;c"}}},
      {"form-data; name=\"a\\\"b\"; filename=\"C:\\dir\\f.txt\"", true, "form-data",
       {{"name", "a\"b"}, {"filename", "C:\\dir\\f.txt"}}},
      {"form-data; name=\"\"", true, "form-data", {{"name", ""}}},
      {"text/plain;", true, "text/plain", {}},
      {"text/plain ; charset = utf-8 ", true, "text/plain", {{"charset", "utf-8"}}},
      {"", false, "", {}},
      {"/plain", false, "", {}},
      {"text/", false, "", {}},
      {"text/plain/x", false, "", {}},
      {"text plain", false, "", {}},
      {"text/plain; charset", false, "", {}},
      {"text/plain; charset=", false, "", {}},
      {"text/plain; =utf-8", false, "", {}},
      {"text/plain; a=1; A=2", false, "", {}},
      {"text/plain; a=\"open", false, "", {}},
      {"text/plain x=1", false, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    base::Result<MediaType> got = parseMediaType(c.in);
    ASSERT_EQ(got.has_value(), c.ok);
    // A failed result holds no value, so the row must end before got is dereferenced.
    if (!c.ok) continue;
    EXPECT_EQ(got->type, c.type);
    EXPECT_EQ(got->params, c.params);
  }
}

// Builds a POST as it stands after a clean read: the marks for a missing method and for a bad, too
// large or unreadable body keep their false defaults, and a test that needs one sets it
// afterwards.
CgiRequest post(std::string contentType, std::string body, std::string query = "") {
  CgiRequest req;
  req.method = "POST";
  req.contentType = std::move(contentType);
  req.body = std::move(body);
  req.query = std::move(query);
  return req;
}

// The order of the wanted pairs matters as much as their presence, because a lookup by name takes
// the first match: with the body's pairs in front, a posted action outranks one in the address.
TEST(ParseForm, BodyBeforeQueryForMethodsWithABody) {
  constexpr char kForm[] = "application/x-www-form-urlencoded";
  struct Case {
    const char* name;
    CgiRequest req;
    bool ok;
    Pairs want;
  };
  CgiRequest get;
  get.method = "GET";
  get.query = "action=diagnose";
  // The copies below share this body and query, so the method alone decides whether "action=stop"
  // shows up in the result.
  CgiRequest put = post(kForm, "action=stop", "action=diagnose");
  put.method = "PUT";
  CgiRequest patch = put;
  patch.method = "PATCH";
  CgiRequest del = put;
  del.method = "DELETE";
  // The same broken type fails a POST in the table; on a GET it must go unnoticed, since the type
  // is examined only when the method has a body to parse.
  CgiRequest getWithBadType = get;
  getWithBadType.contentType = "text/";
  CgiRequest lowerPost = put;
  lowerPost.method = "post";
  const Case cases[] = {
      {"query only", get, true, {{"action", "diagnose"}}},
      {"POST body wins", post(kForm, "action=stop&x=1", "action=diagnose"), true,
       {{"action", "stop"}, {"x", "1"}, {"action", "diagnose"}}},
      {"PUT body wins", put, true, {{"action", "stop"}, {"action", "diagnose"}}},
      {"PATCH body wins", patch, true, {{"action", "stop"}, {"action", "diagnose"}}},
      {"DELETE body ignored", del, true, {{"action", "diagnose"}}},
      {"method names are case-sensitive", lowerPost, true, {{"action", "diagnose"}}},
      {"type with parameters and capitals",
       post("Application/X-WWW-Form-Urlencoded; charset=UTF-8", "a=1"), true, {{"a", "1"}}},
      {"other type: body ignored", post("text/plain", "a=1", "b=2"), true, {{"b", "2"}}},
      {"no type: body ignored", post("", "a=%zz", "b=2"), true, {{"b", "2"}}},
      {"malformed type", post("text/", "a=1"), false, {}},
      {"malformed type parameter", post("application/x-www-form-urlencoded; charset", "a=1"), false, {}},
      {"malformed type on GET is not looked at", getWithBadType, true, {{"action", "diagnose"}}},
      {"bad escape in body", post(kForm, "a=%zz"), false, {}},
      {"semicolon in body", post(kForm, "a=1;b=2"), false, {}},
      {"bad escape in query", post(kForm, "a=1", "b=%"), false, {}},
      {"semicolon in query", post(kForm, "a=1", "x=1;y=2"), false, {}},
      {"multipart without boundary", post("multipart/form-data", "--x--\r\n"), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<page::Form> form = parseForm(c.req);
    ASSERT_EQ(form.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(form->values(), c.want);
    }
  }
}

// The parsed order is a=1, a=2 from the body, then a=3, b=4 from the query, so get("a") gives "1".
// A missing name also gives "", which is why has() is needed to tell it from an empty value.
TEST(ParseForm, FirstValueWins) {
  base::Result<page::Form> form = parseForm(post("application/x-www-form-urlencoded", "a=1&a=2", "a=3&b=4"));
  ASSERT_TRUE(form);
  EXPECT_EQ(form->get("a"), "1");
  EXPECT_EQ(form->get("b"), "4");
  EXPECT_EQ(form->get("missing"), "");
  EXPECT_FALSE(form->has("missing"));
}

TEST(ParseForm, BodyLimits) {
  constexpr char kForm[] = "application/x-www-form-urlencoded";
  // "a=" takes two bytes, so the filler of kMaxFormBodyBytes - 2 makes a body of exactly 10485760
  // bytes, the largest one accepted.
  std::string atLimit = "a=" + std::string(kMaxFormBodyBytes - 2, 'x');
  base::Result<page::Form> form = parseForm(post(kForm, atLimit));
  ASSERT_TRUE(form);
  EXPECT_EQ(form->get("a").size(), kMaxFormBodyBytes - 2);
  // One byte more fails although bodyTooLarge is false here: parseForm measures the body itself
  // and does not rely on the mark alone.
  EXPECT_FALSE(parseForm(post(kForm, atLimit + "x")));

  // readRequest leaves a longer body unread and marks it.
  CgiRequest tooLarge = post(kForm, "", "a=1");
  // The body is empty and would parse, so only the mark can cause the failures below.
  tooLarge.bodyTooLarge = true;
  EXPECT_FALSE(parseForm(tooLarge));
  tooLarge.contentType = "multipart/form-data; boundary=b";
  EXPECT_FALSE(parseForm(tooLarge));
  // A body nobody reads is no error.
  tooLarge.contentType = "text/plain";
  EXPECT_TRUE(parseForm(tooLarge));

  // "a=1" is a valid form; the failure must come from the mark.
  CgiRequest unreadable = post(kForm, "a=1");
  unreadable.bodyUnreadable = true;
  EXPECT_FALSE(parseForm(unreadable));
}

TEST(ParseForm, URLEncodedFieldCap) {
  constexpr char kForm[] = "application/x-www-form-urlencoded";
  // Joins n bare names, so fields(3) is "a&a&a": the cheapest body with a known number of fields.
  auto fields = [](int n) {
    std::string body;
    for (int i = 0; i < n; ++i) body += i == 0 ? "a" : "&a";
    return body;
  };
  base::Result<page::Form> atCap = parseForm(post(kForm, fields(kMaxFormFields), "q=1"));
  ASSERT_TRUE(atCap);
  // The cap counts the body's fields only. The query's q=1 comes on top, which makes 1001 values.
  EXPECT_EQ(atCap->values().size(), static_cast<std::size_t>(kMaxFormFields) + 1);
  EXPECT_FALSE(parseForm(post(kForm, fields(kMaxFormFields + 1))));
  // Empty pairs cost nothing and are not fields.
  EXPECT_TRUE(parseForm(post(kForm, fields(kMaxFormFields) + std::string(5000, '&'))));
  // The shape once seen: a whole body of "a&a&...", refused without
  // building its millions of fields.
  std::string flood;
  // The loop adds two bytes at a time and ends at exactly 10485760 bytes, or 5242880 fields. The
  // body is thus within the size limit, and only the field cap can refuse it.
  flood.reserve(kMaxFormBodyBytes);
  while (flood.size() + 2 <= kMaxFormBodyBytes) flood += "a&";
  EXPECT_FALSE(parseForm(post(kForm, flood)));
}

// Adds the query q=1 to each request, so a successful parse ends with that pair even when the body
// yields no field, and the order of body before query is checked along the way.
[[nodiscard]] base::Result<page::Form> parseMultipart(std::string body, std::string boundary = "XyZ") {
  return parseForm(post("multipart/form-data; boundary=" + boundary, std::move(body), "q=1"));
}

// A delimiter is "--XyZ" at the start of a line, and the line break before it belongs to the
// delimiter, not to the value: "stop\r\n--XyZ" yields "stop". The same text in mid-line, or
// followed by another letter as in "--XyZz", is part of the value.
TEST(ParseForm, Multipart) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    Pairs want;  // query value q=1 comes last
  };
  // Stops right after "name=", so that each row can add a quoted name, a bare one or further
  // parameters.
  const std::string field = "Content-Disposition: form-data; name=";
  const Case cases[] = {
      {"two fields",
       "--XyZ\r\n" + field + "\"action\"\r\n\r\nstop\r\n"
       "--XyZ\r\n" + field + "\"client_id\"\r\n\r\n15\r\n--XyZ--\r\n",
       true, {{"action", "stop"}, {"client_id", "15"}, {"q", "1"}}},
      {"preamble, epilogue, blanks after delimiters",
       "preamble line\r\n--XyZ \t\r\n" + field + "a\r\n\r\n1\r\n--XyZ-- \r\nepilogue",
       true, {{"a", "1"}, {"q", "1"}}},
      {"lines ending in LF only",
       "--XyZ\n" + field + "a\n\n1\n--XyZ\n" + field + "b\n\nline1\nline2\n--XyZ--\n",
       true, {{"a", "1"}, {"b", "line1\nline2"}, {"q", "1"}}},
      {"value keeps line breaks and look-alike delimiters",
       "--XyZ\r\n" + field + "a\r\n\r\nv--XyZ\r\n--XyZz\r\nyy\r\n--XyZ--",
       true, {{"a", "v--XyZ\r\n--XyZz\r\nyy"}, {"q", "1"}}},
      {"empty value, delimiter right after the headers",
       "--XyZ\r\n" + field + "a\r\n\r\n--XyZ--\r\n", true, {{"a", ""}, {"q", "1"}}},
      {"empty value with its own line end",
       "--XyZ\r\n" + field + "a\r\n\r\n\r\n--XyZ--\r\n", true, {{"a", ""}, {"q", "1"}}},
      {"file parts skipped, empty file name is a field",
       "--XyZ\r\n" + field + "f; filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\ndata\r\n"
       "--XyZ\r\n" + field + "g; filename=\"\"\r\n\r\nv\r\n--XyZ--",
       true, {{"g", "v"}, {"q", "1"}}},
      {"parts without a form field name skipped",
       "--XyZ\r\n\r\nno headers\r\n"
       "--XyZ\r\nContent-Disposition: attachment; name=x\r\n\r\n1\r\n"
       "--XyZ\r\nContent-Disposition: form-data\r\n\r\n2\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\r\n\r\n3\r\n"
       "--XyZ\r\ncontent-disposition: FORM-DATA; NAME=\"ok\"\r\n\r\n4\r\n--XyZ--",
       true, {{"ok", "4"}, {"q", "1"}}},
      {"folded header",
       "--XyZ\r\nContent-Disposition: form-data;\r\n name=\"a\"\r\n\r\n1\r\n--XyZ--", true,
       {{"a", "1"}, {"q", "1"}}},
      {"only the final delimiter", "--XyZ--", true, {{"q", "1"}}},
      {"empty body", "", false, {}},
      {"no delimiter at all", "just text\r\n", false, {}},
      {"missing final delimiter", "--XyZ\r\n" + field + "a\r\n\r\n1\r\n", false, {}},
      {"ends inside the headers", "--XyZ\r\n" + field + "a\r\n", false, {}},
      {"header line without colon", "--XyZ\r\nBroken header\r\n\r\n1\r\n--XyZ--", false, {}},
      {"header name with a blank", "--XyZ\r\nContent Disposition: x\r\n\r\n1\r\n--XyZ--", false, {}},
      {"fold before any header", "--XyZ\r\n folded\r\n\r\n1\r\n--XyZ--", false, {}},
      {"text after a delimiter", "--XyZ\r\n" + field + "a\r\n\r\n1\r\n--XyZ junk\r\n--XyZ--", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<page::Form> form = parseMultipart(c.body);
    // The text after << is evaluated only when the assertion fails. A row that should have failed
    // but parsed has no error to print, hence the test of form first.
    ASSERT_EQ(form.has_value(), c.ok) << (form ? "" : form.error().text());
    if (c.ok) {
      EXPECT_EQ(form->values(), c.want);
    }
  }
}

// Each limit is tried at its exact value and one above it, so that an off-by-one in either
// direction shows.
TEST(ParseForm, MultipartLimits) {
  auto partsBody = [](int parts) {
    std::string body;
    // All parts use the same name on purpose: duplicates are kept, so the size of values() is the
    // number of parts taken.
    for (int i = 0; i < parts; ++i) body += "--b\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\nv\r\n";
    return body + "--b--\r\n";
  };
  base::Result<page::Form> form = parseMultipart(partsBody(kMaxMultipartParts), "b");
  ASSERT_TRUE(form);
  // 1000 parts plus q=1 from the query make 1001 values. The closing delimiter does not count as a
  // part.
  EXPECT_EQ(form->values().size(), static_cast<std::size_t>(kMaxMultipartParts) + 1);
  EXPECT_FALSE(parseMultipart(partsBody(kMaxMultipartParts + 1), "b"));

  auto bigPart = [](std::size_t size) {
    // The "\r\n" after the filler belongs to the delimiter, so the value is exactly size bytes and
    // the limit can be hit to the byte.
    return "--b\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\n" + std::string(size, 'v') + "\r\n--b--";
  };
  form = parseMultipart(bigPart(kMaxMultipartPartBytes), "b");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->get("n").size(), kMaxMultipartPartBytes);
  EXPECT_FALSE(parseMultipart(bigPart(kMaxMultipartPartBytes + 1), "b"));
  // File parts are bounded as well, though skipped.
  std::string file = "--b\r\nContent-Disposition: form-data; name=f; filename=x\r\n\r\n" +
                     std::string(kMaxMultipartPartBytes + 1, 'v') + "\r\n--b--";
  EXPECT_FALSE(parseMultipart(file, "b"));
}

// The environment readRequestFrom sees.
const std::vector<std::pair<const char*, const char*>>* g_env = nullptr;
// Compares the text of the names, not their addresses, and returns the first match. Unset gives
// nullptr and set but empty gives "", a difference the optional headers depend on. The returned
// pointer is the table's own, so the table must outlive the call that reads it.
const char* lookupTestEnv(const char* name) {
  for (const auto& [k, v] : *g_env) {
    if (std::string_view(k) == name) return v;
  }
  return nullptr;
}

// A pipe holding `input` as standard input; the write end is closed.
class StdinPipe {
 public:
  // Writes everything before anyone reads, so the input must fit into the pipe's buffer or the
  // write would block for good. Closing the write end lets a reader meet the end of input instead
  // of waiting, which the short body and rest() both need. The checks are EXPECT because fatal
  // assertions cannot be used in a constructor.
  explicit StdinPipe(std::string_view input) {
    EXPECT_EQ(::pipe(fds_), 0);
    EXPECT_EQ(::write(fds_[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds_[1]);
  }
  ~StdinPipe() { ::close(fds_[0]); }
  // The pipe keeps ownership; the caller must not close this descriptor.
  int fd() const { return fds_[0]; }
  // Drains the pipe, so it answers once: a second call would return "".
  std::string rest() const {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fds_[2];
};

// Each row checks three things together: what was stored, which marks were set and what stayed in
// the pipe. With "hello world" and a length of 5, the body is "hello" and " world" must still be
// there to read.
TEST(ReadRequest, TakesTheRequestFromTheEnvironment) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    const char* input;
    bool ok;
    const char* body;
    bool tooLarge;
    const char* leftUnread;
  };
  // Named strings, because the table keeps only their c_str() pointers, which must stay valid
  // until the loop has ended.
  const std::string overLimit = std::to_string(kMaxBodyBytes + 1);
  // The limit is judged by the announced length: 10485760 is accepted and the four bytes that
  // arrive are taken as a short body, while 10485761 leaves the same four bytes unread.
  const std::string atLimit = std::to_string(kMaxBodyBytes);
  const Case cases[] = {
      {"no request method", {{"QUERY_STRING", "a=1"}}, "", false, "", false, ""},
      // A web server's request without a method is still one (answered as
      // malformed); its body is left alone.
      {"empty request method", {{"REQUEST_METHOD", ""}, {"CONTENT_LENGTH", "3"}}, "abc", true, "", false, "abc"},
      {"CGI variables without a method",
       {{"GATEWAY_INTERFACE", "CGI/1.1"}, {"CONTENT_LENGTH", "3"}}, "abc", true, "", false, "abc"},
      {"GET", {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "a=1"}}, "", true, "", false, ""},
      {"GET body is not read", {{"REQUEST_METHOD", "GET"}, {"CONTENT_LENGTH", "3"}}, "abc", true, "", false, "abc"},
      {"POST reads exactly CONTENT_LENGTH",
       {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "5"}}, "hello world", true, "hello", false, " world"},
      {"short body taken as it is", {{"REQUEST_METHOD", "PUT"}, {"CONTENT_LENGTH", "50"}}, "short", true, "short", false, ""},
      {"no length, no body", {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", ""}}, "data", true, "", false, "data"},
      {"body over the limit left unread",
       {{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", overLimit.c_str()}}, "data", true, "", true, "data"},
      {"length at the limit is read",
       {{"REQUEST_METHOD", "PATCH"}, {"CONTENT_LENGTH", atLimit.c_str()}}, "data", true, "data", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StdinPipe in(c.input);
    g_env = &c.env;
    base::Result<CgiRequest> req = readRequestFrom(lookupTestEnv, in.fd());
    ASSERT_EQ(req.has_value(), c.ok);
    // Stands before the skip of failed rows, so that they too are checked for leaving the input as
    // it was.
    EXPECT_EQ(in.rest(), c.leftUnread);
    if (!c.ok) continue;
    EXPECT_EQ(req->body, c.body);
    EXPECT_EQ(req->bodyTooLarge, c.tooLarge);
    EXPECT_FALSE(req->bodyUnreadable);
    EXPECT_EQ(req->methodMissing, req->method.empty());
    // No row sets CONTENT_TYPE, so parseForm ignores the body, even one marked too large. A
    // missing method is then the only thing that can fail the form.
    EXPECT_EQ(parseForm(*req).has_value(), !req->method.empty()) << "no method, no form";
  }
  // HTTPS is given as "ON" to show that its case does not matter, and the Sec-Fetch-Site header is
  // present but empty, which must not read as absent.
  const std::vector<std::pair<const char*, const char*>> env = {
      {"REQUEST_METHOD", "POST"}, {"QUERY_STRING", "a=1"}, {"CONTENT_TYPE", "text/plain"},
      {"HTTP_ORIGIN", "http://nas:5666"}, {"HTTP_SEC_FETCH_SITE", ""}, {"HTTP_HOST", "nas:5666"},
      {"HTTPS", "ON"}, {"SCRIPT_NAME", "//cgi/index.cgi"}};
  g_env = &env;
  StdinPipe in("");
  base::Result<CgiRequest> req = readRequestFrom(lookupTestEnv, in.fd());
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->query, "a=1");
  EXPECT_EQ(req->contentType, "text/plain");
  EXPECT_EQ(req->origin, "http://nas:5666");
  EXPECT_EQ(req->secFetchSite, "");  // present, though empty
  EXPECT_EQ(req->host, "nas:5666");
  EXPECT_TRUE(req->https);
  EXPECT_EQ(req->scriptName, "//cgi/index.cgi");

  // The counterpart with the headers left out: they must come back as nullopt, not "". HTTPS set
  // to "off" must count as false, so its mere presence is not enough.
  const std::vector<std::pair<const char*, const char*>> bare = {{"REQUEST_METHOD", "GET"}, {"HTTPS", "off"}};
  g_env = &bare;
  req = readRequestFrom(lookupTestEnv, in.fd());
  ASSERT_TRUE(req);
  EXPECT_EQ(req->origin, std::nullopt);
  EXPECT_EQ(req->secFetchSite, std::nullopt);
  EXPECT_FALSE(req->https);
}

// Method and length are valid and the default mode would read all four bytes, so ReadBody::no
// alone keeps them in the pipe.
TEST(ReadRequest, BodyLeftAloneWhenNotWanted) {
  const std::vector<std::pair<const char*, const char*>> env = {{"REQUEST_METHOD", "POST"},
                                                                {"CONTENT_LENGTH", "4"}};
  g_env = &env;
  StdinPipe in("body");
  base::Result<CgiRequest> req = readRequestFrom(lookupTestEnv, in.fd(), ReadBody::no);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->body, "");
  EXPECT_EQ(in.rest(), "body");
}

// The failure comes from the empty environment, not from descriptor -1: a descriptor that cannot
// be read only marks the request, as UnreadableBodyIsMarked shows.
TEST(ReadRequest, ErrorTexts) {
  const std::vector<std::pair<const char*, const char*>> noMethod = {};
  g_env = &noMethod;
  base::Result<CgiRequest> req = readRequestFrom(lookupTestEnv, -1);
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error().text(), "cgi: no REQUEST_METHOD in environment");
}

// A malformed length is still a request: nothing of the body is read, and
// the form fails, so that the request cycle answers it as malformed.
TEST(ReadRequest, MalformedContentLengthFailsTheForm) {
  // The signs and the leading blank are forms that strtoull would accept. 18446744073709551616 is
  // 2^64, one more than 64 unsigned bits can hold.
  for (const char* length : {"x1", "12a", "-1", "+4", "18446744073709551616", "99999999999999999999999", " 4"}) {
    SCOPED_TRACE(length);
    const std::vector<std::pair<const char*, const char*>> env = {
        {"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", "application/x-www-form-urlencoded"}, {"CONTENT_LENGTH", length}};
    g_env = &env;
    StdinPipe in("a=1");
    base::Result<CgiRequest> req = readRequestFrom(lookupTestEnv, in.fd());
    ASSERT_TRUE(req);
    EXPECT_TRUE(req->contentLengthMalformed);
    EXPECT_EQ(in.rest(), "a=1");
    // The unread body is empty, and an empty URL-encoded body would parse as a form without
    // fields; the mark is what turns it into a failure.
    EXPECT_FALSE(parseForm(*req));
  }
}

// The length is valid, so a read is attempted and fails on descriptor -1. The call still succeeds,
// so that the caller has a request to answer.
TEST(ReadRequest, UnreadableBodyIsMarked) {
  const std::vector<std::pair<const char*, const char*>> env = {{"REQUEST_METHOD", "POST"},
                                                                {"CONTENT_LENGTH", "4"}};
  g_env = &env;
  base::Result<CgiRequest> req = readRequestFrom(lookupTestEnv, -1);
  ASSERT_TRUE(req);
  EXPECT_TRUE(req->bodyUnreadable);
}

// CR and LF in a header value each become a blank, so "a\r\nInjected: 1" is written as "a
// Injected: 1" with two blanks and cannot start a header line of its own.
TEST(Response, Format) {
  page::Response resp;
  resp.status = 200;
  resp.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"X-Split", "a\r\nInjected: 1"}};
  resp.body = "<p>hi</p>";
  EXPECT_EQ(formatResponse(resp),
            "Status: 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nX-Split: a  Injected: 1\r\n\r\n<p>hi</p>");
  // A status without a reason phrase leaves no trailing blank after the number, and without
  // headers the empty line follows at once.
  resp.status = 299;
  resp.headers.clear();
  resp.body.clear();
  EXPECT_EQ(formatResponse(resp), "Status: 299\r\n\r\n");
}

// The wanted answers are spelled out byte by byte, so a change in the order of the headers or a
// lost final newline fails here.
TEST(Response, StandardErrorAnswer) {
  struct Case {
    int status;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {400, "请求参数错误",
       "Status: 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\n\r\n请求参数错误\n"},
      {503, "应用安装目录必须为绝对路径",
       "Status: 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\n\r\n应用安装目录必须为绝对路径\n"},
      {500, "x", "Status: 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
                 "X-Content-Type-Options: nosniff\r\n\r\nx\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(formatResponse(errorResponse(c.status, c.text)), c.want);
  }
}

// Points fd 1 at a pipe for the length of one write.
class StdoutToPipe {
 public:
  // Once the spare write end is closed, descriptor 1 is the pipe's only writer, so putting the old
  // output back is what ends the stream for a reader. The duplicate in saved_ keeps the real
  // output open meanwhile.
  StdoutToPipe() {
    EXPECT_EQ(::pipe(fds_), 0);
    saved_ = ::dup(1);
    ::dup2(fds_[1], 1);
    ::close(fds_[1]);
  }
  ~StdoutToPipe() {
    restore();
    ::close(fds_[0]);
  }
  // Must run before read(), which would otherwise wait forever for an end that descriptor 1 holds
  // off. A second call does nothing, so the destructor can call it after the test has.
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }
  // Sets the slot to -1 so that the destructor does not close a number that may belong to another
  // file by then; closing -1 merely fails.
  void closeReader() {
    ::close(fds_[0]);
    fds_[0] = -1;
  }
  // A single read that returns what is there, for a reader that works while the answer is still
  // being written.
  ssize_t readSome(char* buf, std::size_t size) { return ::read(fds_[0], buf, size); }
  std::string read() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fds_[2];
  // -1 once the old output is back.
  int saved_ = -1;
};

TEST(Response, WritesAllToStandardOutput) {
  StdoutToPipe pipe;
  base::Status st = writeResponse(errorResponse(503, "x"));
  // Restored before any check, so that a failure message goes to the real output and read() finds
  // the end. Writing without a reader at work is fine here because the answer is short enough for
  // the pipe to hold.
  pipe.restore();
  ASSERT_TRUE(st);
  EXPECT_EQ(pipe.read(), "Status: 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
                         "X-Content-Type-Options: nosniff\r\n\r\nx\n");
}

// A signal that lands while the pipe is full cuts the write short; what
// follows must go on from the byte where it stopped, across the boundary
// between the head and the page too.
TEST(Response, WritesTheWholeAnswerThroughWritesCutShort) {
  page::Response resp = errorResponse(200, "");
  resp.body.clear();
  // Running numbers ("0,1,2,...") rather than one repeated letter: a piece lost or sent twice
  // shifts the text and shows up as a difference.
  for (int i = 0; resp.body.size() < (1u << 20); ++i) resp.body += std::to_string(i) + ",";
  const std::string want = formatResponse(resp);

  StdoutToPipe pipe;
  ::fcntl(1, F_SETPIPE_SZ, 4096);
  // The handler does nothing, but it has to exist: the default action of SIGALRM ends the process.
  struct sigaction tick{};
  tick.sa_handler = [](int) {};  // no SA_RESTART: the write returns short
  struct sigaction old{};
  ::sigaction(SIGALRM, &tick, &old);
  // Only the reader thread touches this until join(); after that it can be compared without a
  // lock.
  std::string got;
  // Taken here, on the thread that will write; inside the lambda pthread_self would name the
  // reader.
  const pthread_t writer = ::pthread_self();
  // Takes at most 1000 bytes at a time and signals after each piece, while the writer is likely to
  // be blocked on the small pipe. It ends when read returns 0, that is, after restore().
  std::thread reader([&] {
    char buf[1000];
    for (ssize_t n; (n = pipe.readSome(buf, sizeof buf)) > 0;) {
      got.append(buf, static_cast<std::size_t>(n));
      ::pthread_kill(writer, SIGALRM);
    }
  });
  base::Status st = writeResponse(resp);
  pipe.restore();  // the pipe's only writer: the reader sees its end
  // The join comes before the old SIGALRM action is put back, since a late signal would otherwise
  // meet it. It also comes before the assertions: ASSERT_TRUE returns from the test, and
  // destroying a thread not yet joined ends the program.
  reader.join();
  ::sigaction(SIGALRM, &old, nullptr);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(got.size(), want.size());
  // A plain comparison, because EXPECT_EQ would print both texts of about a megabyte on a
  // mismatch.
  EXPECT_TRUE(got == want);
}

TEST(Response, ReportsAServerThatHasGone) {
  StdoutToPipe pipe;
  pipe.closeReader();
  // Without care, SIGPIPE would end the test binary here.
  base::Status st = writeResponse(errorResponse(503, "x"));
  // Comes before the assertions, whose messages would otherwise go to the broken pipe.
  pipe.restore();
  ASSERT_FALSE(st);
  // The system's text for EPIPE; only a substring is asked for, so the words around it may change.
  EXPECT_THAT(st.error().text(), testing::HasSubstr("Broken pipe"));
}

}  // namespace
}  // namespace frame
