// Fakes shared by the telemetry tests: the capturing logger, a
// publisher that keeps or refuses what it is given, and a recorder that
// keeps finished spans.
#pragma once

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "internal/logger/logger.h"
#include "internal/stats/tracer/tracer.h"
#include "testing/support/capture_log.h"

namespace tarnvale::stats::tracer::testing {

// A span of another tracer (not this tracer's own class), carrying the
// context it is given, or none.
struct ForeignSpan final : Span {
    explicit ForeignSpan(ot::SpanContextPtr c = nullptr) : ctx(std::move(c)) {}
    void Finish() override {}
    void FinishWithOptions(ot::FinishOptions) override {}
    ot::SpanContextPtr Context() const override { return ctx; }
    ot::Span& SetOperationName(std::string) override { return *this; }
    ot::Span& SetTag(std::string_view, ot::Value) override { return *this; }
    void LogFields(std::vector<ot::Field>) override {}
    ot::Span& SetBaggageItem(std::string_view, std::string_view) override { return *this; }
    std::string BaggageItem(std::string_view) const override { return {}; }
    ot::Tracer& GetTracer() const override { std::abort(); }
    void LogEvent(std::string) override {}
    void LogEventWithPayload(std::string, ot::Value) override {}
    std::string Operation() const override { return {}; }
    WallTime Start() const override { return {}; }
    ot::SpanContextPtr ctx;
};

// A list that other threads append to and tests wait on.
template <class T>
class Captured {
public:
    void Add(T item) {
        std::lock_guard<std::mutex> lock(mu_);
        items_.push_back(std::move(item));
        cv_.notify_all();
    }
    std::vector<T> All() const {
        std::lock_guard<std::mutex> lock(mu_);
        return items_;
    }
    // Waits up to 10 s for at least n items.
    std::vector<T> WaitFor(size_t n) const {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return items_.size() >= n; });
        return items_;
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<T> items_;
};

using CaptureLog = testsupport::CaptureLog;

struct Published {
    std::string Exchange, Route, Payload;
};

class FakePublisher final : public VQPublisher {
public:
    explicit FakePublisher(platform::Err fail = {}) : fail_(std::move(fail)) {}
    platform::Err Pub(const platform::Context&, std::string_view exchange, std::string_view route,
                      std::string payload) override {
        msgs_.Add({std::string(exchange), std::string(route), std::move(payload)});
        return fail_;
    }
    std::vector<Published> Messages() const { return msgs_.All(); }
    std::vector<Published> WaitFor(size_t n) const { return msgs_.WaitFor(n); }

private:
    platform::Err fail_;
    Captured<Published> msgs_;
};

class CaptureRecorder final : public SpanRecorder {
public:
    void Close() override {}
    void RecordSpan(std::shared_ptr<Span> span) override {
        std::lock_guard<std::mutex> lock(mu_);
        spans_.push_back(std::move(span));
    }
    std::vector<std::shared_ptr<Span>> Spans() const {
        std::lock_guard<std::mutex> lock(mu_);
        return spans_;
    }
    // Spans refer to their tracer, which refers to this recorder: clearing
    // breaks the cycle.
    void Clear() {
        std::lock_guard<std::mutex> lock(mu_);
        spans_.clear();
    }

private:
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<Span>> spans_;
};

// A tracer with the service's options that records into a CaptureRecorder.
struct TracerFixture {
    std::shared_ptr<CaptureRecorder> rec = std::make_shared<CaptureRecorder>();
    std::shared_ptr<ot::Tracer> tracer;

    explicit TracerFixture(Options o = {}) {
        o.Recorder = rec;
        if (!o.ShouldSample) o.ShouldSample = [](int64_t) { return true; };
        if (o.MaxLogsPerSpan == 0) o.MaxLogsPerSpan = 100;
        if (o.MaxTagValueLength == 0) o.MaxTagValueLength = 65535;
        o.Service = "tarnvale";
        tracer = NewWithOptions(std::move(o));
    }
    ~TracerFixture() { rec->Clear(); }
    TracerFixture(const TracerFixture&) = delete;
    TracerFixture& operator=(const TracerFixture&) = delete;
};

}  // namespace tarnvale::stats::tracer::testing
