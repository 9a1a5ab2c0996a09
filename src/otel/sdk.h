// The tracer behind otel::StartSpan: spans with ids from the kernel's random
// source, sampled by trace id, recorded into batch processors that export on
// their own threads. Nothing here blocks a turn: a full queue drops the span
// and counts it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "otel/trace.h"

namespace tarnwick::otel {

using TraceID = std::array<uint8_t, 16>;
using SpanID = std::array<uint8_t, 8>;

struct Attribute {
  std::string key;
  std::variant<std::string, int64_t> value;
};

struct SpanEvent {
  std::string name;
  uint64_t time_ns = 0;  // Unix time
  std::vector<Attribute> attributes;
};

enum class StatusCode { kUnset = 0, kOk = 1, kError = 2 };

// A finished span, as exporters see it.
struct SpanData {
  TraceID trace_id{};
  SpanID span_id{};
  SpanID parent_span_id{};  // all zero for a root span
  std::string name;
  uint64_t start_ns = 0, end_ns = 0;  // Unix time
  std::vector<Attribute> attributes;
  std::vector<SpanEvent> events;
  StatusCode status = StatusCode::kUnset;
  std::string status_message;

  bool has_parent() const { return parent_span_id != SpanID{}; }
};

struct Resource {
  std::vector<Attribute> attributes;
};

// The instrumentation scope every span of the program belongs to.
inline constexpr char kScopeName[] = "tarnwickd";

using SpanBatch = std::vector<std::shared_ptr<const SpanData>>;

class Exporter {
 public:
  virtual ~Exporter() = default;
  // Sends one batch; ctx carries the export's deadline.
  virtual Status Export(const Context& ctx, const SpanBatch& spans, const Resource& resource) = 0;
  // For log lines: "stdout", "otlp http://host:4318/v1/traces", ...
  virtual std::string Describe() const = 0;
};

struct BatchOptions {
  size_t max_queue = 2048;
  size_t max_batch = 512;
  std::chrono::milliseconds delay{5000};  // the longest a span waits for its batch
  std::chrono::milliseconds export_timeout{30000};
};

// Queues finished spans and exports them on its own thread, in batches of up
// to max_batch, when a batch is full or the delay has passed. A failing
// export is logged once per streak of failures, and once more when exports
// work again.
class BatchProcessor {
 public:
  BatchProcessor(std::unique_ptr<Exporter> exporter, Resource resource, BatchOptions options = {});
  ~BatchProcessor();  // Shutdown with a 5 s deadline

  // Never blocks: a full queue drops the span and counts it.
  void OnEnd(std::shared_ptr<const SpanData> span);
  // Exports what is queued and stops; gives up what is left at the deadline.
  void Shutdown(std::chrono::steady_clock::time_point deadline);
  uint64_t dropped() const { return dropped_; }    // the queue was full, or the flush ran out of time
  uint64_t exported() const { return exported_; }
  uint64_t failed() const { return failed_; }      // in batches the exporter could not send

 private:
  void Run();
  void ExportBatch(SpanBatch batch, const Context& ctx);

  std::unique_ptr<Exporter> exporter_;
  const Resource resource_;
  const BatchOptions options_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<const SpanData>> queue_;
  bool stopping_ = false;
  Context shutdown_ctx_ = Context::Background();  // the flush's deadline, set by Shutdown
  std::atomic<uint64_t> dropped_{0}, exported_{0}, failed_{0};
  bool failing_ = false;
  std::thread thread_;
};

struct TracerOptions {
  double sample_ratio = 1;  // of the traces kept; 0 or less, or 1 and more: all
  size_t max_attribute_bytes = 64 << 10;  // longer string values are cut
  bool langfuse = false;
};

// True when a trace of this id is kept at the ratio (decided by its low 63 bits).
bool Sampled(const TraceID& trace_id, double ratio);

class SdkTracer : public Tracer {
 public:
  SdkTracer(std::vector<std::unique_ptr<BatchProcessor>> processors, TracerOptions options);
  std::shared_ptr<SpanImpl> Start(std::string_view name, const std::shared_ptr<SpanImpl>& parent) override;
  bool Langfuse() const override { return options_.langfuse; }
  // Flushes every processor within the deadline.
  void Shutdown(std::chrono::steady_clock::time_point deadline);

  struct Pipeline;

 private:
  std::shared_ptr<Pipeline> pipeline_;
  TracerOptions options_;
};

// The current time as Unix nanoseconds.
uint64_t NowUnixNano();
std::string Hex(const uint8_t* bytes, size_t n);

}  // namespace tarnwick::otel
