// The engine driven in the bench's own process, as the server drives it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <dlfcn.h>

#include "bench.h"
#include "binding/engine_host.h"
#include "binding/text_conversion.h"

namespace bench {

using eci_server::CallQueue;
using eci_server::CallSink;
using eci_server::DeliveredEvent;
using eci_server::EngineHost;
using eci_server::EventDelivery;
using eci_server::utf8_to_wide;

// Drives an engine library through the server's own engine host and event
// delivery, with a sink that only notes what arrives and completes each
// write at once: the engine's time plus the callback, batching and queue
// hand-over.
class DirectEngine final : private CallSink {
public:
    explicit DirectEngine(const std::string& library) {
        // The library must stay mapped for whatever outlives this object.
        if (dlopen(library.c_str(), RTLD_NOW | RTLD_NODELETE) == nullptr) {
            throw std::runtime_error("cannot load " + library);
        }
        std::string error;
        if (!host_.bring_up(utf8_to_wide(library), 0, error)) {
            throw std::runtime_error("bring-up of " + library + " failed: " + error);
        }
    }

    ~DirectEngine() {
        delivery_.close_call(*call_);
        delivery_.forget_call(call_);
    }

    template <class Call>
    void call(Call&& c) {
        host_.with_engine([&](const EntryPoints& eci, EciHandle handle) { c(eci, handle); });
    }

    void queue(int texts, const std::string& text, bool end) {
        call([&](const EntryPoints& eci, EciHandle handle) {
            for (int i = 0; i < texts; ++i)
                eci.eciAddText(handle, text.c_str());
            if (end) eci.eciInsertIndex(handle, end_of_utterance);
        });
    }

    Clock::time_point synthesize() {
        reset();
        const auto start = Clock::now();
        delivery_.activate();
        call([](const EntryPoints& eci, EciHandle handle) { eci.eciSynthesize(handle); });
        return start;
    }

    Utterance speak(int texts, const std::string& text) {
        queue(texts, text, true);
        const auto start = synthesize();
        std::unique_lock lock(mutex_);
        Utterance u;
        u.ok = progress_.wait_for(lock, std::chrono::seconds(60), [&] { return ended_; });
        u.bytes = bytes_;
        if (u.ok && bytes_ > 0) u.first_audio_us = micros(first_audio_ - start);
        if (u.ok) u.end_us = micros(end_ - start);
        return u;
    }

    bool wait_first_audio() {
        std::unique_lock lock(mutex_);
        return progress_.wait_for(lock, std::chrono::seconds(10), [&] { return bytes_ > 0; });
    }

    // Stop as the server's handler does it: close the gate, drop held audio,
    // stop the engine. Returns its duration in microseconds.
    double stop() {
        const auto start = Clock::now();
        delivery_.deactivate();
        call([](const EntryPoints& eci, EciHandle handle) { eci.eciStop(handle); });
        const double us = micros(Clock::now() - start);
        std::lock_guard lock(mutex_);
        stop_replied_ = true;
        return us;
    }

    // Speaks an index mark alone and waits for it: every event of earlier
    // speech that was going to arrive has arrived by then.
    bool fence(int mark) {
        call([&](const EntryPoints& eci, EciHandle handle) { eci.eciInsertIndex(handle, mark); });
        {
            std::lock_guard lock(mutex_);
            last_index_ = 0;
        }
        delivery_.activate();
        call([](const EntryPoints& eci, EciHandle handle) { eci.eciSynthesize(handle); });
        std::unique_lock lock(mutex_);
        return progress_.wait_for(lock, std::chrono::seconds(10), [&] { return last_index_ == mark; });
    }

    std::size_t bytes_after_stop() {
        std::lock_guard lock(mutex_);
        return bytes_after_stop_;
    }

private:
    // The sink: a note in place of each stream write.
    void write_event(DeliveredEvent event) override {
        {
            std::lock_guard lock(mutex_);
            if (event.kind == DeliveredEvent::Kind::audio) {
                if (bytes_ == 0) first_audio_ = Clock::now();
                bytes_ += event.pcm.size();
                if (stop_replied_) bytes_after_stop_ += event.pcm.size();
            } else {
                if (event.index == -1) {
                    end_ = Clock::now();
                    ended_ = true;
                }
                last_index_ = event.index;
            }
            progress_.notify_all();
        }
        complete();
    }
    void write_stopped() override { complete(); }
    void writing_ended() override {}

    // Each write is done at once. A write that write_done starts is
    // completed by the loop below, not by recursion. One write is in flight
    // at a time, so only one thread is ever in here.
    void complete() {
        ++owed_;
        if (completing_) return;
        completing_ = true;
        while (owed_ > 0) {
            --owed_;
            delivery_.write_done(*call_, true);
        }
        completing_ = false;
    }

    void reset() {
        std::lock_guard lock(mutex_);
        bytes_ = 0;
        ended_ = false;
        stop_replied_ = false;
        bytes_after_stop_ = 0;
    }

    EventDelivery delivery_;
    std::shared_ptr<CallQueue> call_ = delivery_.open_call(this);
    int owed_ = 0;  // writes started and not yet completed (see complete())
    bool completing_ = false;
    // Guards the fields from here to bytes_after_stop_; taken by the sink for
    // each event.
    std::mutex mutex_;
    std::condition_variable progress_;
    Clock::time_point first_audio_, end_;
    std::size_t bytes_ = 0;
    bool ended_ = false;
    int last_index_ = 0;
    bool stop_replied_ = false;
    std::size_t bytes_after_stop_ = 0;
    // Declared last, so destroyed first: the engine's thread, which calls
    // into everything above, has ended before any of it goes.
    EngineHost host_{delivery_};
};

}  // namespace bench
