// A stand-in for the tunnel client npc, for tests and the demo. It is a real
// executable (the tunnel layer recognises a client by /proc/<pid>/exe) and
// leaves its arguments as they are (the node is read back from
// /proc/<pid>/cmdline).
//
// Like a real client it keeps one TCP connection to its node open and tries
// again every 200 ms while the node refuses or drops it, so the page's link
// state has something true to show. It connects only when the -server= host
// is a loopback IP literal (127.0.0.0/8, ::1): tests name nodes such as
// 10.0.0.5:8024 or Edge-1:8024 that must never see a packet or a lookup.
//
// - QUORVELAN_FAKE_NPC_ARGS_FILE=<path>: writes its arguments there, one per line.
// - QUORVELAN_FAKE_NPC_EXIT_AT_ONCE=1, or a -server= value containing "fail": exits at
//   once with status 3, like a client that cannot reach its node.
// - A -server= value containing "deaf": ignores SIGTERM, like a client stuck
//   in a system call or with a handler that never returns; only SIGKILL
//   ends it.
// - QUORVELAN_FAKE_NPC_NO_LINK=1: never connects; it only waits.
// - QUORVELAN_FAKE_NPC_KEY_REFUSED=1: says that its key was refused and
//   exits with status 1, as a client given a wrong key does; with
//   QUORVELAN_FAKE_NPC_KEY_REFUSED_AFTER_MS=<ms> only after that long, so
//   that its start has counted as good and its node's row shows why it
//   ended.
// - QUORVELAN_FAKE_NPC_FLOOD=<bytes>: writes that many bytes of lines first.
// - Otherwise it runs until SIGTERM (or any other ending signal).
//
// It talks like a tunnel client on standard output: a time, a level marker
// ([I], [W], [E]) and what happened — its start with its arguments (key
// included, as clients do), each connect, each refusal or drop, and the
// retry after it. A node that keeps refusing is retried every 200 ms, but
// said so only for the first few attempts and every 25th after that.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace {

constexpr long kRetryMillis = 200;

// "2024/03/05 07:08:09.123 [I] text", one write per line.
void say(char level, const std::string& text) {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d.%03ld", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<long>(now.tv_usec / 1000));
  std::string line = std::string(stamp) + " [" + level + "] " + text + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void flood(long bytes) {
  std::string chunk;
  for (long written = 0, n = 1; written < bytes; ++n) {
    char line[128];
    int len = std::snprintf(line, sizeof line, "2000/01/01 00:00:00.000 [D] flood line %ld: the quick brown fox\n", n);
    chunk.append(line, static_cast<std::size_t>(len));
    written += len;
    if (chunk.size() >= 64 * 1024 || written >= bytes) {
      std::string_view rest = chunk;
      while (!rest.empty()) {
        ssize_t w = ::write(STDOUT_FILENO, rest.data(), rest.size());
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(w));
      }
      chunk.clear();
    }
  }
  say('I', "flood done");
}

bool worthSaying(long attempt) { return attempt <= 3 || attempt % 25 == 0; }

bool envIs(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, value) == 0;
}

// The loopback node of "-server=host:port" or "[host]:port"; false for
// anything else, which the fake then never dials.
bool loopbackNode(const char* server, sockaddr_storage& addr, socklen_t& len) {
  std::string text = server;
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  char* end = nullptr;
  long port = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port <= 0 || port > 65535 || colon + 1 == text.size()) return false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::memset(&addr, 0, sizeof addr);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) return false;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
    return true;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return false;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
    return true;
  }
  return false;
}

void sleepMillis(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Holds the connection until the node closes or resets it.
void holdUntilDropped(int fd) {
  char buf[512];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
  }
}

[[noreturn]] void keepLinked(const char* server, const sockaddr_storage& addr, socklen_t len) {
  long attempt = 0;
  for (;;) {
    int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A node whose backlog is full leaves connect() waiting for minutes.
    timeval limit{1, 0};
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
      say('I', std::string("connected to node ") + server + ", tunnel is up");
      attempt = 0;
      holdUntilDropped(fd);
      say('W', std::string("node ") + server + " closed the connection");
    } else {
      ++attempt;
      if (worthSaying(attempt)) {
        say('W', std::string("connect to node ") + server + " failed: " + std::strerror(errno) + " (attempt " +
                     std::to_string(attempt) + ")");
      }
    }
    if (fd >= 0) ::close(fd);
    if (attempt == 0 || worthSaying(attempt)) say('I', "retrying in " + std::to_string(kRetryMillis) + " ms");
    sleepMillis(kRetryMillis);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* path = std::getenv("QUORVELAN_FAKE_NPC_ARGS_FILE"); path != nullptr && *path != '\0') {
    if (std::FILE* f = std::fopen(path, "w")) {
      for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
      std::fclose(f);
    }
  }
  bool fail = envIs("QUORVELAN_FAKE_NPC_EXIT_AT_ONCE", "1");
  bool deaf = false;
  const char* server = nullptr;
  std::string args;
  for (int i = 1; i < argc; ++i) {
    args.append(" ").append(argv[i]);
    if (std::strncmp(argv[i], "-server=", 8) != 0) continue;
    if (std::strstr(argv[i] + 8, "fail") != nullptr) fail = true;
    if (std::strstr(argv[i] + 8, "deaf") != nullptr) deaf = true;
    if (server == nullptr) server = argv[i] + 8;
  }
  say('I', "tunnel client starting, version 0.0-fake, arguments:" + args);
  if (const char* bytes = std::getenv("QUORVELAN_FAKE_NPC_FLOOD"); bytes != nullptr && *bytes != '\0') {
    flood(std::strtol(bytes, nullptr, 10));
  }
  const std::string node = server != nullptr ? server : "(none)";
  if (envIs("QUORVELAN_FAKE_NPC_KEY_REFUSED", "1")) {
    say('I', "connecting to node " + node);
    if (const char* after = std::getenv("QUORVELAN_FAKE_NPC_KEY_REFUSED_AFTER_MS"); after != nullptr) {
      sleepMillis(std::strtol(after, nullptr, 10));
    }
    say('E', "node " + node + " refused the client: verify key incorrect, exiting");
    return 1;
  }
  if (fail) {
    say('E', "cannot reach node " + node + ", exiting");
    return 3;
  }
  // The default action of SIGTERM ends the process; nothing to clean up. A
  // node that hangs up must not end it through SIGPIPE either.
  std::signal(SIGTERM, deaf ? SIG_IGN : SIG_DFL);
  std::signal(SIGPIPE, SIG_IGN);
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (server != nullptr && !envIs("QUORVELAN_FAKE_NPC_NO_LINK", "1") && loopbackNode(server, addr, len)) keepLinked(server, addr, len);
  for (;;) pause();
}
