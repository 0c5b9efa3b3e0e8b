/*
 * Runs one bidirectional gRPC stream: the caller's thread writes requests while a reader thread
 * stores events and their arrival times under mutex_. Each stored event, and the end of the
 * stream, wakes the waiters in wait_for(). A call ends either through finish(), which gives its
 * status, or through the destructor, which cancels it.
 */
#include "support/tts_call.h"

#include <algorithm>

#include "protocol/eci_protocol.h"

namespace support {

TtsCall::TtsCall(eci::ECI::Stub& stub, Observer observer)
    : stream_(stub.Tts(&context_)), observer_(std::move(observer)) {
    // Started in the body, when all the members the thread uses have been constructed.
    reader_ = std::thread([this] {
        eci::TtsEvent event;
        while (stream_->Read(&event)) {
            // Taken before the observer runs, so its delay is not counted in this event's own
            // time.
            const auto at = Clock::now();
            // Runs without the lock, so an observer may call events(), which does not yet include
            // this event.
            if (observer_) observer_(event);
            std::lock_guard lock(mutex_);
            events_.push_back(event);
            arrivals_.push_back(at);
            changed_.notify_all();
        }
        std::lock_guard lock(mutex_);
        reading_done_ = true;
        changed_.notify_all();
    });
}

TtsCall::~TtsCall() {
    // After finish() the thread is no longer joinable and nothing is cancelled. Otherwise the
    // cancel makes a blocked Read return, without which the join could wait forever.
    if (reader_.joinable()) {
        context_.TryCancel();
        reader_.join();
    }
}

bool TtsCall::send(const eci::TtsRequest& request) { return stream_->Write(request); }

bool TtsCall::add_text(const std::string& text) {
    eci::TtsRequest request;
    request.mutable_add_text()->set_text(text);
    return send(request);
}

bool TtsCall::insert_index(int index) {
    eci::TtsRequest request;
    request.mutable_insert_index()->set_index(index);
    return send(request);
}

bool TtsCall::synth() {
    eci::TtsRequest request;
    // Marks the field as set although it has nothing to fill in.
    request.mutable_synth();
    return send(request);
}

bool TtsCall::speak(const std::string& text) {
    return add_text(text) && insert_index(eci_protocol::end_of_utterance) && synth();
}

bool TtsCall::terminate() {
    eci::TtsRequest request;
    request.mutable_terminate();
    return send(request);
}

bool TtsCall::report_cuts() {
    eci::TtsRequest request;
    request.mutable_report_cuts();
    return send(request);
}

void TtsCall::close_writes() {
    if (!writes_closed_) stream_->WritesDone();
    writes_closed_ = true;
}

grpc::Status TtsCall::finish() {
    close_writes();
    // The reader must have taken the last event before Finish asks for the status. A joined thread
    // cannot be joined again, so finish() may be called only once.
    reader_.join();
    return stream_->Finish();
}

bool TtsCall::wait_for(const std::function<bool(const Events&)>& ready,
                       std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // `ready` runs with mutex_ held, so it must use the events it is given; calling events() from
    // it would deadlock.
    changed_.wait_for(lock, timeout, [&] { return reading_done_ || ready(events_); });
    // Asked again because the wait also ends on timeout or at the end of the stream.
    return ready(events_);
}

bool TtsCall::wait_for_index(int value, std::chrono::milliseconds timeout) {
    return wait_for(
        [value](const Events& events) {
            return std::any_of(events.begin(), events.end(), [value](const eci::TtsEvent& e) {
                return e.has_index() && e.index().value() == value;
            });
        },
        timeout);
}

TtsCall::Events TtsCall::events() {
    std::lock_guard lock(mutex_);
    return events_;
}

std::size_t TtsCall::event_count() {
    std::lock_guard lock(mutex_);
    return events_.size();
}

std::vector<TtsCall::Clock::time_point> TtsCall::arrival_times() {
    std::lock_guard lock(mutex_);
    return arrivals_;
}

std::string TtsCall::audio() {
    std::string joined;
    // Works on a copy, so the reader is not held up while the audio is joined.
    for (const auto& e : events()) {
        if (e.has_audio()) joined += e.audio().pcm();
    }
    return joined;
}

}  // namespace support
