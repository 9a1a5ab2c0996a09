// The Feishu long connection: how soon an event is acknowledged (from the
// platform's send to the acknowledgement's arrival, both socket hops
// included), beside a bare WebSocket round trip to the same local platform;
// and one Feishu bot connected and idle, beside the same binary serving only
// the console, measured in the same run.
//
//   feishu_connection_bench <path of the tarnwick binary>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "http/ws_client.h"
#include "idle_bot.h"
#include "platform/feishu/connection.h"
#include "support/fake_feishu.h"

using namespace tarnwick;
using namespace tarnwick::bench;
using namespace std::chrono_literals;

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Milliseconds from an event's send to its acknowledgement.
double AckMs() {
  testing::FakeFeishu fake;
  fake.set_client_config({{"PingInterval", 120}, {"ReconnectNonce", 0}});
  platform::feishu::OpenApi api("cli", "s", fake.url());
  Context ctx = Context::WithCancel(Context::Background());
  std::thread run([&] {
    platform::feishu::EventConnection c(api, [](const Json&) {});
    (void)c.Run(ctx);
  });
  fake.WaitFor([&] { return fake.connections() == 1; });
  std::vector<double> samples;
  for (int i = 0; i < 300; ++i) {
    Json e = {{"schema", "2.0"}, {"header", {{"event_id", "e" + std::to_string(i)}}}, {"event", {{"n", i}}}};
    auto start = std::chrono::steady_clock::now();
    fake.PushEvent(e);
    fake.WaitFor([&] { return fake.acks().size() == static_cast<size_t>(i + 1); });
    samples.push_back(Ms(std::chrono::steady_clock::now() - start));
  }
  ctx.Cancel();
  run.join();
  return Median(samples);
}

// A bare text message sent and echoed back by a local WebSocket peer.
double EchoMs() {
  http::Server server;
  server.Handle("/echo", [](const http::ServerRequest& req, http::ResponseWriter& w) {
    Result<std::shared_ptr<http::WebSocket>> ws = w.UpgradeWebSocket(req, {}, {});
    if (!ws.ok()) return;
    std::weak_ptr<http::WebSocket> echo = *ws;
    (*ws)->Start({.on_message = [echo](std::string m) {
      if (std::shared_ptr<http::WebSocket> s = echo.lock()) s->Send(std::make_shared<const std::string>(std::move(m)));
    }});
  });
  tools::Listener l = std::move(tools::ListenOnPort("127.0.0.1", 0).value());
  int port = l.port;
  Context ctx = Context::WithCancel(Context::Background());
  std::thread serving([&] { (void)server.Serve(ctx, std::move(l), 1s); });
  auto conn = std::move(http::DialWebSocket(ctx, "ws://127.0.0.1:" + std::to_string(port) + "/echo").value());
  std::vector<double> samples;
  for (int i = 0; i < 300; ++i) {
    auto start = std::chrono::steady_clock::now();
    (void)conn->Write("ping", true);
    (void)conn->Read(ctx);
    samples.push_back(Ms(std::chrono::steady_clock::now() - start));
  }
  conn->Close();
  ctx.Cancel();
  serving.join();
  return Median(samples);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: feishu_connection_bench <tarnwick binary>\n");
    return 2;
  }
  std::printf("event acknowledged %.3f ms after the platform sent it (median of 300; a bare WebSocket echo: %.3f ms)\n",
              AckMs(), EchoMs());
  std::string binary = std::filesystem::absolute(argv[1]).string();
  testing::FakeFeishu feishu;
  Idle bot = MeasureIdle(binary,
                         "[[terminals]]\ntype = \"feishu\"\napp_id = \"cli\"\napp_secret = \"s\"\nuser_open_id = \"ou_boss\"\n"
                         "bot_open_id = \"ou_bot\"\nbase_url = \"" + feishu.url() + "\"\n",
                         [&] { return feishu.connections() == 1; });
  Idle console = MeasureIdle(binary, "[[terminals]]\ntype = \"console\"\n", [] { return true; });
  std::printf("one Feishu bot connected and idle: %ld KiB resident, %.1f ms CPU per minute "
              "(the same binary with the console only: %ld KiB, %.1f ms per minute)\n",
              bot.rss_kb, bot.cpu_ms_per_minute, console.rss_kb, console.cpu_ms_per_minute);
}
