/*
 * Checks the tracing pipeline without a network: the tracer passes ended spans to a batch
 * processor, which queues them and hands batches to an exporter, here one that keeps them in
 * memory. The tracer is global, so a test that installs one has to remove it again. What was
 * exported is read after a shutdown, which empties the queue first. The last test covers the
 * settings, with the exact error text for those that are refused.
 */
#include <gtest/gtest.h>

#include <thread>

#include "otel/otlp.h"
#include "otel/setup.h"
#include "otel/sdk.h"
#include "support/capture.h"

namespace tarnwick::otel {
namespace {

using namespace std::chrono_literals;

// Keeps what it is given; can be told to fail or to hang until cancelled.
struct Recorder : Exporter {
  // The processor owns the exporter, so the test holds on to this part to flip the switches and
  // read the results. The mutex guards batches and fail; hang is read without it and so has to be
  // set before the processor is built.
  struct Shared {
    std::mutex mu;
    std::vector<SpanBatch> batches;
    bool fail = false;
    bool hang = false;
  };
  explicit Recorder(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
  Status Export(const Context& ctx, const SpanBatch& spans, const Resource&) override {
    {
      std::lock_guard lock(shared->mu);
      if (shared->fail) return Error("collector says no");
    }
    // Waits without holding the mutex, or a test that reads the spans would be stuck for as long
    // as the export hangs. Once the context ends, its error becomes the result of the export.
    if (shared->hang) {
      ctx.Wait();
      return ctx.Err();
    }
    std::lock_guard lock(shared->mu);
    shared->batches.push_back(spans);
    return Ok();
  }
  std::string Describe() const override { return "recorder"; }
  // Joins the batches in the order they arrived, so a test need not know how the spans were split
  // up.
  std::vector<std::shared_ptr<const SpanData>> spans() {
    std::lock_guard lock(shared->mu);
    std::vector<std::shared_ptr<const SpanData>> all;
    for (const SpanBatch& b : shared->batches) all.insert(all.end(), b.begin(), b.end());
    return all;
  }
  std::shared_ptr<Shared> shared;
};

// Connects recorder, processor and tracer and makes the tracer global for its own lifetime, so
// that StartSpan in a test reaches it. The processor belongs to the tracer; processor_ only points
// to it.
struct Pipeline {
  explicit Pipeline(TracerOptions options = {}, BatchOptions batch = {.delay = 20ms}) {
    auto processor = std::make_unique<BatchProcessor>(std::make_unique<Recorder>(shared), Resource{}, batch);
    processor_ = processor.get();
    // Filled with push_back because an initializer list would have to copy the unique_ptr.
    std::vector<std::unique_ptr<BatchProcessor>> processors;
    processors.push_back(std::move(processor));
    tracer = std::make_shared<SdkTracer>(std::move(processors), options);
    SetTracer(tracer);
  }
  ~Pipeline() { SetTracer(nullptr); }
  // Shutting down pushes the queued spans out, so call this after the last span has ended. A
  // temporary Recorder on the same shared state then reads them.
  std::vector<std::shared_ptr<const SpanData>> Flush() {
    tracer->Shutdown(std::chrono::steady_clock::now() + 2s);
    return Recorder(shared).spans();
  }
  // Set up before the constructor's body runs, which already passes it to the Recorder.
  std::shared_ptr<Recorder::Shared> shared = std::make_shared<Recorder::Shared>();
  std::shared_ptr<SdkTracer> tracer;
  BatchProcessor* processor_;
};

TEST(TracerTest, SpansCarryParentsAttributesErrorsAndBoundedValues) {
  // With a limit of 8, the prompt below has 7 plain bytes and then a character in bytes 8 and 9.
  // Cutting at 8 would split it, so 7 bytes remain.
  Pipeline p({.max_attribute_bytes = 8});
  auto [turn, turn_ctx] = StartSpan(Context::Background(), "bot");
  ASSERT_TRUE(turn.recording());
  turn.SetAttribute("agent.model", "m1");
  turn.SetAttribute("agent.model", "m2");  // set again: replaced
  turn.SetAttribute("agent.prompt", "0123456\xc3\xa9xyz");  // cut before the two-byte character
  turn.SetAttribute("tokens", int64_t{42});
  auto [call, call_ctx] = StartSpan(turn_ctx, "tool.call");
  call.RecordError(Error("boom"));
  call.End();
  turn.End();
  turn.End();  // once only
  auto [other, other_ctx] = StartSpan(Context::Background(), "bot");
  other.End();

  std::vector<std::shared_ptr<const SpanData>> spans = p.Flush();
  // In the order they ended: call, turn, other. The second End on the turn adds nothing.
  ASSERT_EQ(spans.size(), 3u);
  const SpanData& c = *spans[0];
  const SpanData& t = *spans[1];
  EXPECT_EQ(c.name, "tool.call");
  EXPECT_EQ(c.trace_id, t.trace_id);
  EXPECT_EQ(c.parent_span_id, t.span_id);
  EXPECT_EQ(c.status, StatusCode::kError);
  EXPECT_EQ(c.status_message, "boom");
  ASSERT_EQ(c.events.size(), 1u);
  EXPECT_EQ(c.events[0].name, "exception");
  EXPECT_FALSE(t.has_parent());
  EXPECT_LE(t.start_ns, c.start_ns);
  EXPECT_GE(t.end_ns, c.end_ns);
  // Four calls leave three attributes: the second agent.model replaces the value in place and
  // keeps the first position.
  ASSERT_EQ(t.attributes.size(), 3u);
  EXPECT_EQ(std::get<std::string>(t.attributes[0].value), "m2");
  EXPECT_EQ(std::get<std::string>(t.attributes[1].value), "0123456");
  EXPECT_EQ(std::get<int64_t>(t.attributes[2].value), 42);
  // A span started from the background context begins a new trace, even with the same name.
  EXPECT_NE(spans[2]->trace_id, t.trace_id);
  EXPECT_EQ(turn.TraceID(), Hex(t.trace_id.data(), 16));
}

TEST(TracerTest, RatioSamplingKeepsWholeTraces) {
  // A queue that holds every span the loop makes before the first export.
  Pipeline p({.sample_ratio = 0.25}, {.max_queue = 8192, .delay = 20ms});
  int kept_roots = 0;
  // At two spans a round this makes at most 8000, below the queue's 8192, so none is dropped even
  // if no export runs in the meantime.
  for (int i = 0; i < 4000; ++i) {
    auto [root, ctx] = StartSpan(Context::Background(), "root");
    auto [child, child_ctx] = StartSpan(ctx, "child");
    // A child follows its trace's decision, never starting a trace of its own.
    EXPECT_EQ(child.TraceID(), root.TraceID());
    // Nothing is built for a span that is not kept.
    EXPECT_EQ(child.recording(), !root.TraceID().empty());
    if (!root.TraceID().empty()) ++kept_roots;
    child.End();
    root.End();
  }
  // A quarter of 4000 is 1000, with a standard deviation of about 27. The bounds lie 150 away on
  // either side, more than five deviations, so chance alone hardly ever fails the test.
  EXPECT_GT(kept_roots, 850);
  EXPECT_LT(kept_roots, 1150);
  EXPECT_EQ(p.Flush().size(), static_cast<size_t>(2 * kept_roots));
  TraceID id{};
  // The lowest id is kept even at a ratio of zero or less, while the highest one falls outside the
  // half that 0.5 keeps.
  EXPECT_TRUE(Sampled(id, 0));
  EXPECT_TRUE(Sampled(id, -1));
  id.fill(0xFF);
  EXPECT_FALSE(Sampled(id, 0.5));
}

TEST(BatchProcessorTest, AFullQueueDropsAndCountsAndAFailureStreakIsLoggedOnce) {
  auto shared = std::make_shared<Recorder::Shared>();
  shared->hang = true;
  BatchProcessor processor(std::make_unique<Recorder>(shared), Resource{},
                           {.max_queue = 4, .max_batch = 2, .delay = 10ms, .export_timeout = 200ms});
  for (int i = 0; i < 20; ++i) processor.OnEnd(std::make_shared<SpanData>());
  // While the exporter hangs it can hold one batch of 2, and 4 more fit in the queue. So at most 6
  // of the 20 spans are taken and at least 14 are dropped.
  EXPECT_GE(processor.dropped(), 14u);

  // An unreachable collector cannot hold up the shutdown past its deadline.
  auto start = std::chrono::steady_clock::now();
  processor.Shutdown(std::chrono::steady_clock::now() + 300ms);
  // The deadline is 300ms; the rest is slack for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

  auto failing = std::make_shared<Recorder::Shared>();
  failing->fail = true;
  testing::CaptureStdout out;
  {
    // One span to a batch, with 20ms between spans against a delay of 5ms, so each span is meant
    // to be an export of its own and the five failures form one streak.
    BatchProcessor p2(std::make_unique<Recorder>(failing), Resource{}, {.max_batch = 1, .delay = 5ms});
    for (int i = 0; i < 5; ++i) {
      p2.OnEnd(std::make_shared<SpanData>());
      std::this_thread::sleep_for(20ms);
    }
    {
      std::lock_guard lock(failing->mu);
      failing->fail = false;
    }
    p2.OnEnd(std::make_shared<SpanData>());
    p2.Shutdown(std::chrono::steady_clock::now() + 1s);
    // The five spans that failed are counted and not sent again: after the recovery only the sixth
    // is exported.
    EXPECT_EQ(p2.failed(), 5u);
    EXPECT_EQ(p2.exported(), 1u);
  }
  std::string log = out.Finish();
  size_t first = log.find("export to recorder failed: collector says no");
  EXPECT_NE(first, std::string::npos) << log;
  // The search goes on behind the first hit, so a second line about the same streak would be
  // found.
  EXPECT_EQ(log.find("export to recorder failed", first + 1), std::string::npos) << log;
  EXPECT_NE(log.find("exporting to recorder works again"), std::string::npos) << log;
}

TEST(OTelSetupTest, SettingsAndTheirErrors) {
  auto exporter = [](std::string type) {
    config::OTelExporterConfig e;
    e.type = std::move(type);
    return e;
  };
  config::OTelConfig off;
  // The langfuse entry has no host or keys, yet Init succeeds: with tracing off the exporters are
  // not checked, and spans do not record.
  off.exporters = {exporter("stdout"), exporter("langfuse")};
  ASSERT_TRUE(Init(off).ok());
  EXPECT_FALSE(LangfuseEnabled());
  auto [inert, ctx] = StartSpan(Context::Background(), "x");
  EXPECT_FALSE(inert.recording());

  config::OTelExporterConfig lf = exporter("langfuse");
  lf.langfuse = {"https://cloud.example/some/path/", "pk", "sk"};
  // Protocol names are compared with case, so "HTTP" is refused.
  config::OTelExporterConfig upper = exporter("otlp");
  upper.otlp.protocol = "HTTP";
  // The number in an expected error is the position in the list: stdout at 0 is accepted and
  // zipkin at 1 is named.
  struct Case {
    std::vector<config::OTelExporterConfig> exporters;
    std::string error;  // "" when it works
  } cases[] = {
      {{exporter("stdout"), exporter("zipkin")}, "otel: create exporter 1 (\"zipkin\"): unsupported OTel exporter type: \"zipkin\""},
      {{upper}, "otel: create exporter 0 (\"otlp\"): unsupported OTLP protocol: \"HTTP\""},
      {{exporter("langfuse")}, "otel: create exporter 0 (\"langfuse\"): langfuse exporter: host is required"},
      {{[&] {
         // The lambda runs on the spot and returns a copy of lf with one setting spoilt, so the
         // error can come only from that setting.
         auto e = lf;
         e.langfuse.secret_key.clear();
         return e;
       }()},
       "otel: create exporter 0 (\"langfuse\"): langfuse exporter: public_key and secret_key are required"},
      {{[&] {
         auto e = lf;
         e.langfuse.host = "cloud.example";
         return e;
       }()},
       "otel: create exporter 0 (\"langfuse\"): langfuse exporter: invalid host \"cloud.example\": [otel] langfuse.host "
       "needs a scheme (https://... or http://...)"},
      {{exporter("stdout"), lf}, ""},
  };
  // A secret sent in clear to another machine is worth a warning; to this one it is not.
  for (const auto& [host, warned] : {std::pair{"http://cloud.example", true}, std::pair{"http://127.0.0.1:3000", false},
                                     std::pair{"https://cloud.example", false}}) {
    config::OTelConfig on;
    on.traces.enabled = true;
    config::OTelExporterConfig plain = lf;
    plain.langfuse.host = host;
    on.exporters = {plain};
    // The capture ends right after Init, so the warning has to come at setup and not with the
    // first export.
    testing::CaptureStdout out;
    Result<std::function<void()>> r = Init(on);
    std::string log = out.Finish();
    ASSERT_TRUE(r.ok());
    (*r)();
    SetTracer(nullptr);
    EXPECT_EQ(log.find("the secret key travels in clear") != std::string::npos, warned) << host << ": " << log;
  }
  for (const Case& c : cases) {
    config::OTelConfig on;
    on.traces.enabled = true;
    on.exporters = c.exporters;
    Result<std::function<void()>> r = Init(on, stderr);
    // A failed Init returns no shutdown function, so the cleanup below must be skipped.
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().ToString(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().ToString();
    EXPECT_TRUE(LangfuseEnabled());
    (*r)();
    SetTracer(nullptr);
  }
}

}  // namespace
}  // namespace tarnwick::otel
