/*
 * Turns started spans into finished SpanData and feeds them to exporter threads. SdkTracer::Start
 * picks the ids and decides by trace id between a span that records and one that only carries its
 * ids. Ending a recording span freezes its data and passes one shared read-only copy to every
 * BatchProcessor. Each processor queues it under its own lock, and its thread takes batches out
 * and exports them with the lock released. Spans that end after Shutdown has begun are counted as
 * dropped.
 */
#include "otel/sdk.h"

#include <algorithm>
#include <cstring>

#include "base/random.h"
#include "logger/logger.h"

namespace tarnwick::otel {

namespace {

using namespace std::chrono_literals;

// The part of a string that fits in max bytes without cutting a character.
std::string_view Truncated(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // s[end] is the first byte cut off; while it is a UTF-8 continuation byte (10xxxxxx), the cut
  // moves left. With max 2, the bytes 61 C3 A9 give end 2, then 1, and only 61 is kept.
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// Ids come from the kernel's random source a block at a time, so a span
// costs no system call of its own.
void RandomId(uint8_t* out, size_t n) {
  thread_local std::array<uint8_t, 4096> block;
  // Starting at the block size makes the first call on each thread fill the block; being
  // thread_local, it needs no lock.
  thread_local size_t used = block.size();
  // n must not exceed the block size; a tail too short for the request is discarded.
  if (used + n > block.size()) {
    RandomBytes(block.data(), block.size());
    used = 0;
  }
  std::memcpy(out, block.data() + used, n);
  used += n;
}

// Ids and sampling of a span, recorded or not; a span of a trace that is not
// sampled still hands its trace id to its children.
class SpanBase : public SpanImpl {
 public:
  otel::TraceID trace_id{};  // qualified: SpanImpl::TraceID() hides the type here
  SpanID span_id{};
};

// Stands for a span of an unsampled trace. Its children inherit the trace id, so Sampled gives
// them the same answer and the whole trace is left out.
class SkippedSpan : public SpanBase {
 public:
  void SetAttribute(std::string_view, std::string_view) override {}
  void SetAttribute(std::string_view, int64_t) override {}
  void RecordError(const Error&) override {}
  void End() override {}
  std::string TraceID() const override { return ""; }
  bool Recording() const override { return false; }
};

}  // namespace

// Shared by the tracer and its recording spans, so a span that outlives the tracer can still reach
// the processors in End.
struct SdkTracer::Pipeline {
  std::vector<std::unique_ptr<BatchProcessor>> processors;
  size_t max_attribute_bytes;
};

namespace {

class RecordingSpan : public SpanBase {
 public:
  RecordingSpan(std::shared_ptr<SdkTracer::Pipeline> pipeline, std::string_view name, SpanID parent)
      : pipeline_(std::move(pipeline)) {
    data_.name = name;
    data_.parent_span_id = parent;
    data_.start_ns = NowUnixNano();
  }

  void SetAttribute(std::string_view key, std::string_view value) override {
    Set(key, std::string(Truncated(value, pipeline_->max_attribute_bytes)));
  }
  void SetAttribute(std::string_view key, int64_t value) override { Set(key, value); }
  void RecordError(const Error& error) override {
    std::lock_guard lock(mu_);
    // End moves data_ away, so anything arriving later must be ignored.
    if (ended_) return;
    std::string message(Truncated(error.ToString(), pipeline_->max_attribute_bytes));
    data_.events.push_back(SpanEvent{"exception", NowUnixNano(), {{"exception.message", message}}});
    data_.status = StatusCode::kError;
    data_.status_message = std::move(message);
  }
  void End() override {
    std::shared_ptr<SpanData> done;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      // Start assigns the ids after construction, so they are copied only now.
      data_.trace_id = trace_id;
      data_.span_id = span_id;
      data_.end_ns = NowUnixNano();
      done = std::make_shared<SpanData>(std::move(data_));
    }
    // Runs after mu_ is released; ended_ already ensures that a second End never gets here.
    for (const auto& p : pipeline_->processors) p->OnEnd(done);
  }
  std::string TraceID() const override { return Hex(trace_id.data(), trace_id.size()); }

 private:
  void Set(std::string_view key, std::variant<std::string, int64_t> value) {
    std::lock_guard lock(mu_);
    if (ended_) return;
    // Keys stay unique: setting one again replaces its value in place.
    for (Attribute& a : data_.attributes) {
      if (a.key == key) {
        a.value = std::move(value);
        return;
      }
    }
    data_.attributes.push_back(Attribute{std::string(key), std::move(value)});
  }

  std::shared_ptr<SdkTracer::Pipeline> pipeline_;
  std::mutex mu_;
  bool ended_ = false;
  SpanData data_;
};

}  // namespace

uint64_t NowUnixNano() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string Hex(const uint8_t* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

bool Sampled(const TraceID& trace_id, double ratio) {
  if (ratio <= 0 || ratio >= 1) return true;
  // Reads bytes 8 to 15 as a big-endian number and shifts out the lowest bit, leaving a value
  // below 2^63 to compare with ratio * 2^63. At 0.25 the bound is 2^61, so traces whose byte 8 is
  // below 0x40 are kept.
  uint64_t low = 0;
  for (size_t i = 8; i < 16; ++i) low = (low << 8) | trace_id[i];
  auto bound = static_cast<uint64_t>(ratio * static_cast<double>(uint64_t{1} << 63));
  return (low >> 1) < bound;
}

SdkTracer::SdkTracer(std::vector<std::unique_ptr<BatchProcessor>> processors, TracerOptions options)
    : pipeline_(std::make_shared<Pipeline>(Pipeline{std::move(processors), options.max_attribute_bytes})),
      options_(options) {}

std::shared_ptr<SpanImpl> SdkTracer::Start(std::string_view name, const std::shared_ptr<SpanImpl>& parent) {
  // Gives null for a missing parent or a span of another implementation; either way a new trace
  // begins.
  auto* up = dynamic_cast<SpanBase*>(parent.get());
  TraceID trace_id{};
  SpanID span_id{};
  if (up != nullptr) {
    trace_id = up->trace_id;
  } else {
    // An all-zero id is drawn again, because zero means "no id", as has_parent shows.
    do RandomId(trace_id.data(), trace_id.size());
    while (trace_id == TraceID{});
  }
  do RandomId(span_id.data(), span_id.size());
  while (span_id == SpanID{});
  std::shared_ptr<SpanBase> span;
  if (Sampled(trace_id, options_.sample_ratio)) {
    span = std::make_shared<RecordingSpan>(pipeline_, name, up != nullptr ? up->span_id : SpanID{});
  } else {
    span = std::make_shared<SkippedSpan>();
  }
  span->trace_id = trace_id;
  span->span_id = span_id;
  return span;
}

void SdkTracer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  // Side by side: one slow collector does not eat the others' time.
  std::vector<std::thread> flushing;
  for (const auto& p : pipeline_->processors) flushing.emplace_back([&p, deadline] { p->Shutdown(deadline); });
  for (std::thread& t : flushing) t.join();
}

BatchProcessor::BatchProcessor(std::unique_ptr<Exporter> exporter, Resource resource, BatchOptions options)
    : exporter_(std::move(exporter)), resource_(std::move(resource)), options_(options) {
  // Started in the body, once all the members that Run uses are initialized.
  thread_ = std::thread([this] { Run(); });
}

BatchProcessor::~BatchProcessor() { Shutdown(std::chrono::steady_clock::now() + 5s); }

void BatchProcessor::OnEnd(std::shared_ptr<const SpanData> span) {
  std::lock_guard lock(mu_);
  if (stopping_ || queue_.size() >= options_.max_queue) {
    ++dropped_;
    return;
  }
  queue_.push_back(std::move(span));
  // Smaller batches don't wake the thread; they wait for its delay to pass.
  if (queue_.size() >= options_.max_batch) wake_.notify_one();
}

void BatchProcessor::Shutdown(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(mu_);
    // A processor already shut down has no thread left to join, which makes the destructor's call
    // harmless after an explicit Shutdown.
    if (!thread_.joinable()) return;
    if (!stopping_) {
      stopping_ = true;
      // Set under the same lock as stopping_, so Run sees both together.
      shutdown_ctx_ = Context::WithDeadline(Context::Background(), deadline);
    }
  }
  wake_.notify_all();
  thread_.join();
  if (dropped_ > 0) {
    logger::Warning("OTel: {} spans for {} were dropped (the queue was full or the flush ran out of time)",
                    dropped_.load(), exporter_->Describe());
  }
}

void BatchProcessor::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    // Returns at once if the condition already holds. With 1200 spans queued and the default batch
    // of 512, two batches go out back to back and the last 176 wait for the delay or for shutdown.
    wake_.wait_for(lock, options_.delay, [&] { return stopping_ || queue_.size() >= options_.max_batch; });
    if (queue_.empty()) {
      if (stopping_) return;
      continue;
    }
    SpanBatch batch;
    size_t n = std::min(queue_.size(), options_.max_batch);
    batch.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    Context ctx = stopping_ ? shutdown_ctx_ : Context::Background();
    // Unlocked during the export, so OnEnd can go on queueing while a collector is slow.
    lock.unlock();
    ExportBatch(std::move(batch), ctx);
    lock.lock();
    // Once the flush deadline has passed, the remaining spans are counted as dropped instead of
    // being tried.
    if (stopping_ && shutdown_ctx_.Done()) {
      dropped_ += queue_.size();
      queue_.clear();
      return;
    }
  }
}

// Called only from Run, on the processor's thread, so failing_ needs no lock.
void BatchProcessor::ExportBatch(SpanBatch batch, const Context& parent) {
  Context ctx = Context::WithTimeout(parent, options_.export_timeout);
  Status s = exporter_->Export(ctx, batch, resource_);
  if (s.ok()) {
    exported_ += batch.size();
    if (failing_) logger::Info("OTel: exporting to {} works again", exporter_->Describe());
    failing_ = false;
    return;
  }
  failed_ += batch.size();
  if (!failing_) {
    logger::Warning("OTel: export to {} failed: {} (further failures are not reported until it works again)",
                    exporter_->Describe(), s.error());
  }
  failing_ = true;
}

}  // namespace tarnwick::otel
