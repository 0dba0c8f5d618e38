// In-process figures: page rendering, reading a service answer, sanitising
// an announcement, masking a log line, loading and saving the
// configuration, a tunnel node's link state. The size-ranged ones report
// their growth (benchmark's complexity fit): reading the answer and masking
// must stay linear.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "account/actions.h"
#include "service/login.h"
#include "service/sanitize.h"
#include "runtime/log.h"
#include "page/page.h"
#include "runtime/paths.h"
#include "state/config.h"
#include "frame/history_view.h"
#include "frame/render.h"
#include "tunnel/link_history.h"
#include "tunnel/link_state.h"

namespace {

// --- inputs ------------------------------------------------------------------

page::PageData samplePage() {
  page::PageData page;
  page.Title = "Quorvelan";
  page.Version = "7.5";
  page.Config.Username = "demo";
  page.Config.Password = "demo123";
  page.Config.ClientID = "15";
  for (int i = 0; i < 6; ++i) {
    page::ClientInfo c;
    c.ID = 10 + i;
    c.Remark = "NAS <" + std::to_string(i) + "> & \"家里\"";
    c.ExpireTime = "2030-01-0" + std::to_string(i + 1) + " 00:00:00";
    c.HostHost = "http://n" + std::to_string(i) + ".example.test:8080";
    c.HTTPS = "https://n" + std::to_string(i) + ".example.test";
    page.Clients.push_back(c);
  }
  page.SelectedClient = page.Clients[5];
  page.Status = "running";
  page.Message = "登录成功 <b>not markup</b>";
  page.Network.PrivateIPs = {"192.168.1.20", "10.0.0.5"};
  page.Network.IPv6Addresses = {"2001:db8::20"};
  page.Network.PublicIP = "198.51.100.7";
  page.Network.NATType = "Full Cone";
  page.ConnectStartUnix = 1700000000;
  page.ConnectDuration = "1小时2分3秒";
  page.DisconnectTime = "-";
  page.ReportTime = "2024-03-05 07:08:09";
  for (int i = 0; i < 6; ++i) {
    page.Diagnostics.push_back({"检查 " + std::to_string(i), i % 2 == 0, "结果 <ok>", "12ms", i % 2 == 0 ? "" : "提示"});
  }
  page.AdHTML = "<p>公告：<b>新节点</b> <a href=\"https://example.test/\">详情</a></p>";
  return page;
}

// A login answer of about `bytes` bytes: the usual fields, a long node list
// and sub-client list.
std::string serviceAnswer(std::size_t bytes) {
  std::string s =
      R"({"status":1,"msg":"ok","ad":"<p>hi</p>","client_id":15,"count":2,"mode":"smart","refresh_interval":60,)"
      R"("verify_key":"k3y","primary":"node1.example.test:8024","clients":[)";
  for (int i = 0; i < 20; ++i) {
    if (i > 0) s += ',';
    s += R"({"Id":)" + std::to_string(i) +
         R"(,"Remark":"客户端","expire_time":"2030-01-01","HostHost":"http://h.example.test","https":"https://h.example.test","IsConnect":true})";
  }
  s += R"(],"servers":[)";
  for (int i = 0; s.size() < bytes; ++i) {
    if (i > 0) s += ',';
    s += R"({"addr":"node)" + std::to_string(i) +
         R"(.example.test:8024","domain":"example.test","line_id":3,"link_port":8024,"pool_type":"vip","primary":false,"remark":"华东 \u8282\u70b9","server_id":)" +
         std::to_string(i) + R"(,"server_ip":"203.0.113.)" + std::to_string(i % 250) + "\"}";
  }
  s += "]}";
  return s;
}

// An announcement of about `bytes` bytes mixing kept markup with what must
// go: scripts, handlers, script addresses, foreign content, and plenty of
// text (the sanitiser shows nothing for more than 64 KiB or 2048 "<").
std::string announcement(std::size_t bytes) {
  static const std::string kMarkup =
      "<p class=\"x\">公告 <b>bold</b> <i>it</i> <a href=\"https://example.test/a?b=c&amp;d\" "
      "onclick=\"steal()\">link</a><br><img src=\"http://example.test/i.png\" onerror=alert(1)>"
      "<script>alert(1)</script><a href=\"javascript:alert(1)\">x</a><svg><g/onload=alert(2)//<p>"
      "<style>p{}</style><table><tr><td>cell</td></tr></table></p>\n";
  static const std::string kText =
      "本周起新增华东与华南节点，连接更稳定。Maintenance is planned for Sunday night; existing tunnels "
      "reconnect by themselves. 如有问题请联系客服。Thank you for using the service. ";
  const std::string chunk = kMarkup + kText + kText + kText + kText;
  std::string s;
  while (s.size() + chunk.size() <= bytes) s += chunk;
  return s;
}

// A log line of about `bytes` bytes: ordinary text with a masked key now
// and then, including bracketed values and keys that must stay.
std::string logLine(std::size_t bytes) {
  static const std::string kChunk =
      "start npc -server=node1.example.test:8024 vkey=abcdef0123 password = [a b c] mypassword=keep "
      "verify_key:xyz&x=1, 节点 ok; ";
  std::string s;
  while (s.size() < bytes) s += kChunk;
  return s;
}

// --- figures -------------------------------------------------------------------

void BM_RenderPage(benchmark::State& state) {
  const page::PageData page = samplePage();
  std::string out;
  for (auto _ : state) {
    out.clear();
    frame::renderPage(out, page);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["page_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_RenderPage)->Unit(benchmark::kMicrosecond);

void BM_ReadServiceAnswer(benchmark::State& state) {
  const std::string body = serviceAnswer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = service::parseSmartDnsServersResponse(body);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
  state.SetComplexityN(static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ReadServiceAnswer)->RangeMultiplier(4)->Range(64 << 10, 4 << 20)->Complexity()->Unit(benchmark::kMillisecond);

// An answer listing this many sub-clients (half of them twice, once in
// clients and once in info) or nodes (every tenth twice, in another letter
// case): de-duplication must stay O(n log n), not a scan per entry.
void BM_MergeSubClients(benchmark::State& state) {
  const auto n = static_cast<std::int64_t>(state.range(0));
  service::SmartDnsServersResponse resp;
  for (std::int64_t i = 1; i <= n; ++i) {
    page::ClientInfo c;
    c.ID = i;
    (i % 2 == 0 ? resp.Info : resp.Clients).push_back(c);
    if (i % 2 == 0) resp.Clients.push_back(c);
  }
  for (auto _ : state) {
    auto list = account::mergeClients(resp);
    benchmark::DoNotOptimize(list.data());
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_MergeSubClients)->RangeMultiplier(4)->Range(18750, 300000)->Complexity()->Unit(benchmark::kMillisecond);

void BM_NodeList(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  service::SmartDnsServersResponse resp;
  resp.Primary = "relay-0.example.test:8024";
  for (int i = 0; i < n; ++i) {
    service::SmartDnsServerEndpoint e;
    e.Addr = "relay-" + std::to_string(i) + ".example.test:8024";
    resp.Servers.push_back(e);
    if (i % 10 == 0) {
      e.Addr = "RELAY-" + std::to_string(i) + ".example.test:8024";
      resp.Servers.push_back(e);
    }
  }
  for (auto _ : state) {
    auto nodes = service::getNpcServerList(&resp);
    benchmark::DoNotOptimize(nodes.data());
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_NodeList)->RangeMultiplier(4)->Range(2500, 40000)->Complexity()->Unit(benchmark::kMillisecond);

void BM_SanitizeAnnouncement(benchmark::State& state) {
  const std::string html = announcement(static_cast<std::size_t>(state.range(0)));
  std::size_t kept = 0;
  for (auto _ : state) {
    std::string clean = service::sanitizeAnnouncement(html);
    kept = clean.size();
    benchmark::DoNotOptimize(clean.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(html.size()));
  state.SetComplexityN(static_cast<std::int64_t>(html.size()));
  state.counters["kept_bytes"] = static_cast<double>(kept);
}
// Up to the largest announcement that is shown at all.
BENCHMARK(BM_SanitizeAnnouncement)->RangeMultiplier(4)->Range(4 << 10, 64 << 10)->Complexity()->Unit(benchmark::kMicrosecond);
// 1 MiB: refused whole (kept_bytes 0) before parsing.
BENCHMARK(BM_SanitizeAnnouncement)->Name("BM_SanitizeAnnouncement_1MiB")->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

void BM_MaskLogLine(benchmark::State& state) {
  const std::string line = logLine(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string masked = runtime::redactLogLine(line);
    benchmark::DoNotOptimize(masked.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(line.size()));
  state.SetComplexityN(static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_MaskLogLine)->RangeMultiplier(4)->Range(64 << 10, 1 << 20)->Complexity()->Unit(benchmark::kMillisecond);

// The configuration round trip in a directory of its own (TMPDIR or /tmp);
// a save writes a temporary file and renames it over config.json.
class ConfigFiles : public benchmark::Fixture {
 public:
  void SetUp(const benchmark::State&) override {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quorvelan-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
    runtime::Paths p;
    p.installDir = dir_ + "/install";
    p.varDir = dir_ + "/var";
    p.configFile = dir_ + "/var/config/config.json";
    p.logFile = dir_ + "/var/npc.log";
    p.pidFile = dir_ + "/var/npc.pid";
    p.pidDir = dir_ + "/var/npc_pids";
    p.npcPath = dir_ + "/install/bin/npc";
    p.serviceScript = dir_ + "/install/scripts/service";
    runtime::setPathsForTest(std::move(p));
    cfg_.Username = "demo";
    cfg_.Password = "demo123";
    cfg_.ClientID = "15";
    cfg_.Server = "node1.example.test:8024";
    cfg_.VerifyKey = "k3y";
    (void)state::saveConfig(cfg_);
  }
  void TearDown(const benchmark::State&) override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

 protected:
  std::string dir_;
  state::Config cfg_;
};

BENCHMARK_DEFINE_F(ConfigFiles, LoadConfig)(benchmark::State& state) {
  for (auto _ : state) {
    state::Config c = state::loadConfig();
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK_REGISTER_F(ConfigFiles, LoadConfig)->Unit(benchmark::kMicrosecond);

BENCHMARK_DEFINE_F(ConfigFiles, SaveConfig)(benchmark::State& state) {
  for (auto _ : state) {
    if (!state::saveConfig(cfg_)) state.SkipWithError("save failed");
  }
}
BENCHMARK_REGISTER_F(ConfigFiles, SaveConfig)->Unit(benchmark::kMicrosecond);

// The link state of one client on the real /proc: this process stands for
// the client and holds one loopback connection to the node, among Arg other
// loopback connections that fill the kernel's socket table (each shows
// twice, one row per end). The page pays this once per recorded node.
void BM_NodeLinkState(benchmark::State& state) {
  auto listenAny = [](int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(fd, 4096);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
  };
  auto connectTo = [](int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    return fd;
  };
  std::vector<int> fds;
  int nodePort = 0;
  int otherPort = 0;
  fds.push_back(listenAny(nodePort));
  fds.push_back(listenAny(otherPort));
  for (std::int64_t i = 0; i < state.range(0); ++i) fds.push_back(connectTo(otherPort));
  fds.push_back(connectTo(nodePort));
  const std::string node = "127.0.0.1:" + std::to_string(nodePort);
  // Arg 1: the page's way, the kernel's socket diagnostics; 0: the text
  // tables /proc/net/tcp and tcp6, its fallback.
  const bool kernel = state.range(1) == 1;
  auto linkState = [&] {
    return kernel ? tunnel::linkStateOf(::getpid(), node) : tunnel::linkStateAt("/proc", ::getpid(), node);
  };
  if (linkState() != tunnel::LinkState::up) state.SkipWithError("no link seen");
  for (auto _ : state) {
    tunnel::LinkState s = linkState();
    benchmark::DoNotOptimize(s);
  }
  for (int fd : fds) ::close(fd);
}
BENCHMARK(BM_NodeLinkState)->ArgsProduct({{0, 500}, {1, 0}})->Unit(benchmark::kMicrosecond);

}  // namespace

// --- link history ------------------------------------------------------------

// Seven days of a node dropping for 30 s every minute (about 20,000 lines):
// the day's bars from the file's tail (what a page view pays), and the
// same from the whole text, as a bound on the reader.
class WeekOfFlapping : public benchmark::Fixture {
 public:
  void SetUp(const benchmark::State&) override {
    dir_ = std::filesystem::temp_directory_path() / ("qv-bench-history-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "link_history").string();
    text_ = std::to_string(kNow - 7 * 86400) + "\tsampling\t5\n";
    for (std::int64_t t = kNow - 7 * 86400; t < kNow; t += 60) {
      text_ += std::to_string(t) + "\tup\t127.0.0.1:18024\n" + std::to_string(t + 30) + "\tdown\t127.0.0.1:18024\n";
    }
    FILE* f = std::fopen(path_.c_str(), "w");
    std::fwrite(text_.data(), 1, text_.size(), f);
    std::fclose(f);
  }
  void TearDown(const benchmark::State&) override { std::filesystem::remove_all(dir_); }

 protected:
  static constexpr std::int64_t kNow = 1734364800;
  std::filesystem::path dir_;
  std::string path_;
  std::string text_;
};

BENCHMARK_DEFINE_F(WeekOfFlapping, TailToBars)(benchmark::State& state) {
  const tunnel::HistoryView view{kNow, tunnel::kHistoryWindow, true, false};
  for (auto _ : state) {
    page::LinkHistoryInfo h = tunnel::readLinkHistory(path_, view, {"127.0.0.1:18024"});
    std::string html = frame::historyMarkup(h);
    benchmark::DoNotOptimize(html);
  }
  state.counters["lines"] = static_cast<double>(2 * 7 * 1440 + 1);
}
BENCHMARK_REGISTER_F(WeekOfFlapping, TailToBars)->Unit(benchmark::kMicrosecond);

BENCHMARK_DEFINE_F(WeekOfFlapping, WholeTextToBars)(benchmark::State& state) {
  const tunnel::HistoryView view{kNow, tunnel::kHistoryWindow, true, false};
  for (auto _ : state) {
    page::LinkHistoryInfo h = tunnel::summarizeHistory(text_, view, {"127.0.0.1:18024"});
    std::string html = frame::historyMarkup(h);
    benchmark::DoNotOptimize(html);
  }
}
BENCHMARK_REGISTER_F(WeekOfFlapping, WholeTextToBars)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
