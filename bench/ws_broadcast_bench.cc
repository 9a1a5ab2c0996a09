// Fan-out of one streamed answer to many browser tabs of one user: the real
// binary with a web terminal streams a 10,000-chunk answer from the scripted
// model to 500 WebSocket connections sharing a session cookie, plus one tab
// that never reads. Reports delivery throughput, the p99 time from the
// model sending a chunk to a tab receiving it, and the server's memory.
// Reference in the same run: the same tabs fed the same messages by one bare
// epoll writer thread, the floor set by the kernel and the readers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "base/line_reader.h"
#include "base/subprocess.h"
#include "support/fake_openai.h"
#include "support/scoped.h"
#include "support/ws_client.h"
#include "txtbin/txtbin.h"

using namespace tarnwick;
using testing::WsClient;

namespace {

int kTabs = 500;
int kChunks = 10000;
constexpr int kHalfSent = 300;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A chunk's text: "c<index>" and, for the reference, "@<send time>".
std::string ChunkText(int i, int64_t sent_ns = -1) {
  return "c" + std::to_string(i) + (sent_ns >= 0 ? "@" + std::to_string(sent_ns) : "") + " ";
}

struct TabResult {
  int received = 0;
  std::vector<int64_t> latency_ns;
};

// Reads chunk events until all arrived or the tab goes quiet.
void ReadTab(WsClient& ws, const std::vector<std::atomic<int64_t>>& sent_ns, TabResult& out) {
  out.latency_ns.reserve(kChunks);
  while (out.received < kChunks) {
    std::optional<std::string> raw = ws.Read(std::chrono::seconds(30));
    if (!raw) return;
    int64_t now = NowNs();
    Result<txtbin::Decoded> d = txtbin::Decode(*raw);
    if (!d.ok()) continue;
    nlohmann::json m = nlohmann::json::parse(d->text, nullptr, false);
    if (!m.is_object() || m.value("event", "") != "session_event" || m["data"].value("type", "") != "llm_chunk") continue;
    std::string text = m["data"]["data"].value("text", "");
    if (text.empty() || text[0] != 'c') continue;
    int index = std::atoi(text.c_str() + 1);
    size_t at = text.find('@');
    int64_t sent = at != std::string::npos ? std::atoll(text.c_str() + at + 1) : sent_ns[index].load();
    out.latency_ns.push_back(now - sent);
    ++out.received;
  }
}

struct Figures {
  double seconds = 0;
  int64_t delivered = 0;
  double p50_ms = 0, p99_ms = 0;
};

Figures Summarize(std::vector<TabResult>& tabs, int64_t start_ns, int64_t end_ns) {
  std::vector<int64_t> all;
  Figures f;
  for (TabResult& t : tabs) {
    f.delivered += t.received;
    all.insert(all.end(), t.latency_ns.begin(), t.latency_ns.end());
  }
  std::sort(all.begin(), all.end());
  if (!all.empty()) {
    f.p50_ms = all[all.size() / 2] / 1e6;
    f.p99_ms = all[all.size() * 99 / 100] / 1e6;
  }
  f.seconds = (end_ns - start_ns) / 1e9;
  return f;
}

void Print(const char* name, const Figures& f) {
  std::printf("%-28s %9lld/%lld messages in %6.2f s  %10.0f msg/s  latency p50 %7.1f ms  p99 %7.1f ms\n", name,
              static_cast<long long>(f.delivered), static_cast<long long>(kTabs) * kChunks, f.seconds,
              f.delivered / f.seconds, f.p50_ms, f.p99_ms);
}

long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// Reads every tab on a thread of its own until done; returns when all are.
std::vector<TabResult> ReadAll(std::vector<WsClient>& tabs, const std::vector<std::atomic<int64_t>>& sent_ns) {
  std::vector<TabResult> results(tabs.size());
  std::vector<std::thread> readers;
  for (size_t i = 0; i < tabs.size(); ++i) {
    readers.emplace_back([&, i] { ReadTab(tabs[i], sent_ns, results[i]); });
  }
  for (std::thread& t : readers) t.join();
  return results;
}

WsClient StalledTab(int port, const std::map<std::string, std::string>& headers) {
  WsClient stalled;
  if (stalled.Connect(port, "/ws", headers)) {
    int small = 4096;
    ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  return stalled;
}

// schedule receives when the model sent each chunk, from the first.
Figures RunAgent(const char* binary, std::vector<int64_t>& schedule) {
  testing::FakeOpenAI fake;
  fake.set_recording(false);
  std::vector<std::atomic<int64_t>> sent_ns(kChunks);
  testing::ScriptedReply reply;
  for (int i = 0; i < kChunks; ++i) reply.chunks.push_back(ChunkText(i));
  reply.on_chunk = [&](size_t i) { sent_ns[i] = NowNs(); };
  fake.Enqueue(reply);

  testing::TempDir dir;
  dir.Write("tarnwick.toml",
            "[agent]\nname = \"bench\"\n[llm]\nmodel = \"fake\"\nstream = true\nretry_count = 0\n"
            "[[terminals]]\ntype = \"web\"\nport = 0\n");
  std::vector<std::string> env = {"HOME=" + dir.path(), "PATH=/usr/bin:/bin", "OPENAI_API_KEY=sk-bench",
                                   "OPENAI_BASE_URL=" + fake.base_url()};
  Result<Child> child = Child::Spawn({.argv = {binary}, .dir = dir.path(), .env = env, .err = Stdio::kInherit});
  if (!child.ok()) {
    std::fprintf(stderr, "spawn: %s\n", child.error().ToString().c_str());
    std::exit(1);
  }
  LineReader out(child->stdout_fd().get());
  int port = 0;
  std::string token;
  while (port == 0) {
    Result<std::optional<std::string>> line = out.ReadLine(Context::WithTimeout(Context::Background(), std::chrono::seconds(20)));
    if (!line.ok() || !line->has_value()) {
      std::fprintf(stderr, "the agent did not start\n");
      std::exit(1);
    }
    size_t at = (*line)->find("Web chat listen on");
    if (at == std::string::npos) continue;
    port = std::atoi((*line)->c_str() + (*line)->rfind(':') + 1);
    size_t mark = (*line)->find("#token=");
    if (mark != std::string::npos) token = (*line)->substr(mark + 7);
  }
  // Keep draining its output so it never blocks on a full pipe.
  std::thread drain([&] {
    while (true) {
      Result<std::optional<std::string>> line = out.ReadLine(Context::Background());
      if (!line.ok() || !line->has_value()) return;
      if (getenv("BENCH_VERBOSE")) std::fprintf(stderr, "agent: %s\n", (*line)->c_str());
    }
  });

  long bare_rss = StatusKb(child->pid(), "VmRSS");
  // The first tab is given the session cookie; the others present it, as
  // tabs of one browser do.
  std::map<std::string, std::string> headers = {{"Authorization", "Bearer " + token}};
  std::vector<WsClient> tabs(kTabs);
  for (WsClient& t : tabs) {
    if (!t.Connect(port, "/ws", headers)) {
      std::fprintf(stderr, "connect failed\n");
      std::exit(1);
    }
    if (headers.count("Cookie") == 0) headers["Cookie"] = t.header("set-cookie").substr(0, t.header("set-cookie").find(';'));
  }
  WsClient stalled = StalledTab(port, headers);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long idle_rss = StatusKb(child->pid(), "VmRSS");
  long idle_threads = StatusKb(child->pid(), "Threads");
  // Requests that never finish arriving, as a slow or hostile client sends.
  std::vector<int> half_sent;
  for (int i = 0; i < kHalfSent; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
    (void)!::send(fd, "GET / HTTP/1.1\r\nHo", 18, MSG_NOSIGNAL);
    half_sent.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long half_sent_threads = StatusKb(child->pid(), "Threads");
  for (int fd : half_sent) ::close(fd);

  tabs[0].Send(txtbin::Encode(R"({"type":"message","text":"stream please"})"));
  int64_t start = 0;
  std::vector<TabResult> results = ReadAll(tabs, sent_ns);
  int64_t end = NowNs();
  start = sent_ns[0].load();
  long peak_rss = StatusKb(child->pid(), "VmHWM");
  ::kill(child->pid(), SIGTERM);
  (void)child->Wait();
  drain.join();

  for (int i = 0; i < kChunks; ++i) schedule.push_back(sent_ns[i].load() - start);
  Figures f = Summarize(results, start, end);
  Print("agent (web terminal)", f);
  std::printf("%-28s the model's stream took %.2f s\n", "", (sent_ns[kChunks - 1].load() - start) / 1e9);
  std::printf("%-28s %ld KB RSS before the tabs, idle with %d tabs %ld KB (%.1f KB a tab), peak %ld KB\n",
              "agent memory", bare_rss, kTabs + 1, idle_rss, double(idle_rss - bare_rss) / (kTabs + 1), peak_rss);
  std::printf("%-28s idle with %d tabs %ld, with %zu half-sent requests as well %ld\n", "agent threads", kTabs + 1,
              idle_threads, half_sent.size(), half_sent_threads);
  return f;
}

// A server frame (unmasked, binary) around the payload.
std::string ServerFrame(const std::string& payload) {
  std::string frame = {static_cast<char>(0x82)};
  if (payload.size() < 126) {
    frame += static_cast<char>(payload.size());
  } else {
    frame += static_cast<char>(126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xff);
  }
  return frame + payload;
}

// The floor: one thread with epoll writes the same messages to the same
// number of sockets, with no agent, session or queue in between. A message
// joins each socket's bytes once the model's schedule has it (as the agent
// got it, from the agent's run); each socket takes what it can in one write,
// the rest waits until epoll says it can take more. A message's latency is
// counted from its time in the schedule, as the agent's is from the model.
Figures RunReference(const std::vector<int64_t>& schedule) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1024) != 0) {
    std::exit(1);
  }
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);

  std::vector<int> fds;
  std::thread acceptor([&] {
    for (int n = 0; n < kTabs; ++n) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
      std::string ok = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
      (void)!::write(fd, ok.data(), ok.size());
      fds.push_back(fd);
    }
  });
  std::vector<WsClient> tabs(kTabs);
  for (WsClient& t : tabs) {
    if (!t.Connect(port, "/ws")) {
      std::fprintf(stderr, "reference: tab %zu cannot connect: %s\n", &t - tabs.data(), std::strerror(errno));
      std::exit(1);
    }
  }
  acceptor.join();

  int64_t start = NowNs();
  std::thread writer([&] {
    int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<std::string> pending(fds.size());
    for (size_t i = 0; i < fds.size(); ++i) {
      ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
      epoll_event ev{.events = EPOLLOUT | EPOLLET, .data = {.u64 = i}};
      ::epoll_ctl(epoll, EPOLL_CTL_ADD, fds[i], &ev);
    }
    // Each socket is written as much as it takes in one call, all that is
    // due at once: the fewest system calls and reader wake-ups a writer with
    // the stream at hand can make.
    std::vector<char> writable(fds.size(), 1);
    auto flush = [&](size_t i) {
      std::string& out = pending[i];
      size_t off = 0;
      while (off < out.size()) {
        ssize_t w = ::write(fds[i], out.data() + off, out.size() - off);
        if (w <= 0) {
          writable[i] = 0;  // until epoll says otherwise
          break;
        }
        off += static_cast<size_t>(w);
      }
      out.erase(0, off);
    };
    auto wait_writable = [&](int timeout_ms) {
      epoll_event events[256];
      int n = ::epoll_wait(epoll, events, 256, timeout_ms);
      for (int k = 0; k < n; ++k) writable[events[k].data.u64] = 1;
    };
    // A reader far behind holds the writer up rather than its memory growing.
    constexpr size_t kMaxPending = 1 << 20;
    int produced = 0;
    for (;;) {
      bool full = false;
      while (produced < kChunks && !full && NowNs() >= start + schedule[produced]) {
        int64_t due = start + schedule[produced];
        nlohmann::json m = {{"event", "session_event"},
                            {"data", {{"type", "llm_chunk"}, {"data", {{"text", ChunkText(produced, due)}}}}}};
        std::string frame = ServerFrame(txtbin::Encode(m.dump()));
        for (std::string& p : pending) {
          p += frame;
          full = full || p.size() > kMaxPending;
        }
        ++produced;
      }
      bool waiting = false;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!pending[i].empty() && writable[i]) flush(i);
        waiting = waiting || !pending[i].empty();
      }
      if (produced == kChunks && !waiting) break;
      wait_writable(waiting ? 100 : 0);
    }
    for (int fd : fds) ::shutdown(fd, SHUT_WR);
    ::close(epoll);
  });
  std::vector<std::atomic<int64_t>> unused(kChunks);
  std::vector<TabResult> results = ReadAll(tabs, unused);
  int64_t end = NowNs();
  writer.join();
  for (WsClient& t : tabs) t.Close();
  for (int fd : fds) ::close(fd);
  ::close(listener);
  Figures f = Summarize(results, start, end);
  Print("reference (epoll writer)", f);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ws_broadcast_bench path/to/tarnwick [tabs [chunks]]\n");
    return 2;
  }
  if (argc > 2) kTabs = std::atoi(argv[2]);
  if (argc > 3) kChunks = std::atoi(argv[3]);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Two sockets a tab in this process, and the agent has one a tab: the
  // limit goes up to what that needs, past the hard limit where this
  // process may raise it (as root), else to the hard limit.
  rlimit files;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    rlim_t needed = static_cast<rlim_t>(kTabs) * 2 + kHalfSent + 1000;
    rlimit raised = {std::max(files.rlim_cur, needed), std::max(files.rlim_max, needed)};
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 && files.rlim_cur < files.rlim_max) {
      files.rlim_cur = files.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &files);
    }
  }
  std::printf("%d tabs of one user, a %d-chunk streamed answer, one more tab that never reads\n", kTabs, kChunks);
  std::vector<int64_t> schedule;
  Figures agent = RunAgent(argv[1], schedule);
  // The reference holds both ends of every tab in this process.
  rlim_t reference_needs = static_cast<rlim_t>(kTabs) * 2 + 100;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < reference_needs) {
    std::printf("reference: not run, its %d tabs need %lu descriptors in one process and the limit is %lu\n", kTabs,
                static_cast<unsigned long>(reference_needs), static_cast<unsigned long>(files.rlim_cur));
    return agent.delivered == static_cast<int64_t>(kTabs) * kChunks ? 0 : 1;
  }
  Figures reference = RunReference(schedule);
  std::printf("throughput: agent %.0f%% of the reference; p99 latency: the reference's is %.0f%% of the agent's\n",
              100.0 * (agent.delivered / agent.seconds) / (reference.delivered / reference.seconds),
              100.0 * reference.p99_ms / agent.p99_ms);
  return agent.delivered == static_cast<int64_t>(kTabs) * kChunks ? 0 : 1;
}
