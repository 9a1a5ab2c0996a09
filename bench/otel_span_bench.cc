// Tracing: what a span costs a turn when tracing is on (recorded into the
// batch queue) beside the inert span of a program without a tracer, and
// 100,000 spans exported over OTLP/HTTP to a local receiver that counts them.

#include <atomic>
#include <cstdio>
#include <thread>

#include "http/server.h"
#include "measure.h"
#include "otel/otlp.h"
#include "otel/sdk.h"
#include "tools/listen.h"

using namespace tarnwick;
using namespace tarnwick::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A span of a turn: started under a parent, three attributes, ended.
double NsPerSpan(const Context& parent, int n) {
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto [span, ctx] = otel::StartSpan(parent, "tool.call");
    if (span.recording()) {
      span.SetAttribute("tool.name", "read_file");
      span.SetAttribute("tool.arguments", R"({"path":"README.md"})");
      span.SetAttribute("tool.id", int64_t{i});
    }
    span.End();
  }
  return Ms(Clock::now() - start) * 1e6 / n;
}

// Reads a varint; false at the end of the data.
bool Varint(std::string_view& in, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
    auto b = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    v |= uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// The length-delimited fields of one number in a message.
std::vector<std::string_view> Fields(std::string_view msg, uint64_t number) {
  std::vector<std::string_view> out;
  uint64_t key, len;
  while (Varint(msg, key)) {
    if ((key & 7) == 2) {
      if (!Varint(msg, len) || len > msg.size()) break;
      if ((key >> 3) == number) out.push_back(msg.substr(0, len));
      msg.remove_prefix(len);
    } else if ((key & 7) == 0) {
      if (!Varint(msg, len)) break;
    } else if ((key & 7) == 1) {
      msg.remove_prefix(std::min<size_t>(8, msg.size()));
    } else {
      msg.remove_prefix(std::min<size_t>(4, msg.size()));
    }
  }
  return out;
}

}  // namespace

int main() {
  constexpr int kSpans = 100000;
  double inert = NsPerSpan(Context::Background(), kSpans);

  std::atomic<size_t> received{0};
  http::Server server;
  server.Handle("/v1/traces", [&](const http::ServerRequest& req, http::ResponseWriter& w) {
    for (std::string_view rs : Fields(req.body, 1)) {
      for (std::string_view ss : Fields(rs, 2)) received += Fields(ss, 2).size();
    }
    (void)w.Send(200, "application/x-protobuf", "");
  });
  tools::Listener l = std::move(tools::ListenOnPort("127.0.0.1", 0).value());
  std::string url = "http://127.0.0.1:" + std::to_string(l.port) + "/v1/traces";
  Context serving = Context::WithCancel(Context::Background());
  std::thread server_thread([&, l = std::move(l)]() mutable { (void)server.Serve(serving, std::move(l), 1s); });

  std::vector<std::unique_ptr<otel::BatchProcessor>> processors;
  processors.push_back(std::make_unique<otel::BatchProcessor>(otel::NewOtlpExporter({.url = url}), otel::Resource{}));
  otel::BatchProcessor* processor = processors.back().get();
  auto tracer = std::make_shared<otel::SdkTracer>(std::move(processors), otel::TracerOptions{});
  otel::SetTracer(tracer);
  auto [turn, turn_ctx] = otel::StartSpan(Context::Background(), "bot");
  // In bursts of 250 every 5 ms (50,000 spans a second, far more than turns
  // make), which the default queue of 2048 holds.
  auto start = Clock::now();
  double recorded = 0;
  constexpr int kBurst = 250;
  for (int burst = 0; burst < kSpans / kBurst; ++burst) {
    recorded += NsPerSpan(turn_ctx, kBurst);
    std::this_thread::sleep_for(5ms);
  }
  recorded /= kSpans / kBurst;
  tracer->Shutdown(Clock::now() + 30s);
  double total = Ms(Clock::now() - start);
  otel::SetTracer(nullptr);
  std::printf("span with tracing on: %.0f ns (inert span without a tracer: %.0f ns)\n", recorded, inert);
  std::printf("%d spans exported over OTLP/HTTP in %.0f ms: %zu received, %llu dropped, %llu failed\n", kSpans, total,
              received.load(), static_cast<unsigned long long>(processor->dropped()),
              static_cast<unsigned long long>(processor->failed()));
  serving.Cancel();
  server_thread.join();
}
