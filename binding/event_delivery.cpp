#include "event_delivery.h"

#include <algorithm>
#include <chrono>
#include <iterator>

namespace eci_server {

namespace {

// Set on a thread while it is inside eciSynthesize, and what the callback
// saw there (SynthesizeWatch).
thread_local bool watching_synthesize = false;
thread_local bool called_back_in_synthesize = false;

}  // namespace

SynthesizeWatch::SynthesizeWatch() : was_watching_(watching_synthesize) {
    watching_synthesize = true;
    called_back_in_synthesize = false;
}

SynthesizeWatch::~SynthesizeWatch() {
    watching_synthesize = was_watching_;
    // A synth nested in an outer one runs inside the outer's callback.
    if (was_watching_) called_back_in_synthesize = true;
}

bool SynthesizeWatch::called_back_inside() const { return called_back_in_synthesize; }

int ECI_CALL engine_callback(EciHandle, int message, int parameter, int, void* user_data) {
    if (watching_synthesize) called_back_in_synthesize = true;
    // Nothing may unwind into the engine's code.
    try {
        return static_cast<EventDelivery*>(user_data)->handle_engine_message(message, parameter);
    } catch (...) {
        return eci_callback_processed;
    }
}

EventDelivery::EventDelivery() : output_buffer_(output_buffer_samples, 0) {}

int EventDelivery::handle_engine_message(int message, int parameter) {
    WriteStart start;
    int result;
    {
        std::unique_lock lock(mutex_);
        result = handle_locked(lock, message, parameter, start);
    }
    start.run();
    return result;
}

int EventDelivery::handle_locked(std::unique_lock<std::mutex>& lock, int message, int parameter,
                                 WriteStart& start) {
    if (!active_) return eci_callback_abort;
    try {
        if (message == eci_message_waveform) {
            // The engine was told the buffer holds 3300 samples; a larger
            // count is cut to it and a negative one adds nothing.
            const int samples = std::clamp(parameter, 0, static_cast<int>(output_buffer_.size()));
            pending_audio_.append(reinterpret_cast<const char*>(output_buffer_.data()),
                                  static_cast<std::size_t>(samples) * sizeof(std::int16_t));
            if (pending_audio_.size() >= batch_bytes) {
                DeliveredEvent audio{DeliveredEvent::Kind::audio, std::move(pending_audio_), 0};
                pending_audio_.clear();
                if (!hand_over(lock, std::move(audio), start)) return eci_callback_abort;
            }
        } else if (message == eci_message_index) {
            if (passage_reported(parameter)) return eci_callback_processed;
            int value = parameter;
            if (parameter == end_marker) {
                // The rest of the utterance's audio goes before its end.
                if (!pending_audio_.empty()) {
                    DeliveredEvent audio{DeliveredEvent::Kind::audio, std::move(pending_audio_), 0};
                    pending_audio_.clear();
                    if (!hand_over(lock, std::move(audio), start)) return eci_callback_abort;
                }
                value = end_index_value;
            }
            if (!hand_over(lock, DeliveredEvent{DeliveredEvent::Kind::index, {}, value}, start)) {
                return eci_callback_abort;
            }
        }
    } catch (...) {
        // An event that could not be stored is dropped; the engine is told
        // the message was processed, and speech goes on.
        pending_audio_.clear();
    }
    return eci_callback_processed;
}

bool EventDelivery::hand_over(std::unique_lock<std::mutex>& lock, DeliveredEvent event,
                              WriteStart& start) {
    for (;;) {
        if (!active_) return false;
        if (!owner_) return true;  // nobody listens: the event is dropped
        if (owner_->queued_bytes_ < queue_limit_bytes) break;
        // A write this message took is not started yet; waiting for room
        // now would wait for that very write.
        if (start.what != WriteStart::What::nothing) break;
        room_.wait(lock);
    }
    owner_->queued_bytes_ += cost(event);
    owner_->events_.push_back(std::move(event));
    if (start.what == WriteStart::What::nothing) start = next_write(*owner_);
    return true;
}

bool EventDelivery::passage_reported(int value) {
    if (batches_in_engine_.empty()) return false;
    SpokenBatch& batch = batches_in_engine_.front();
    if (batch.marks > 0) {
        // One of the client's marks of this synth.
        --batch.marks;
        return false;
    }
    // Every mark of the client's came: the next is the passage mark, unless
    // the engine lost one of them, and then this is the client's.
    if (value != passage_mark) return false;
    unspoken_bytes_ -= std::min(unspoken_bytes_, batch.bytes);
    batches_in_engine_.pop_front();
    return true;
}

EventDelivery::WriteStart EventDelivery::next_write(CallQueue& call) {
    WriteStart start;
    if (call.sink_ == nullptr || call.writing_ || call.ended_) return start;
    start.sink = call.sink_;
    if (call.closed_) {
        call.ended_ = true;
        start.what = WriteStart::What::ended;
    } else if (!call.events_.empty()) {
        start.what = WriteStart::What::event;
        start.event = std::move(call.events_.front());
        call.events_.pop_front();
        call.queued_bytes_ -= cost(start.event);
        call.writing_ = true;
        call.write_started_ = std::chrono::steady_clock::now();
        room_.notify_all();
    } else if (call.finishing_) {
        // Everything queued is written: `stopped` goes last, once; nothing
        // is queued for the call after this.
        start.what = WriteStart::What::stopped;
        call.closed_ = true;
        call.writing_ = true;
        call.write_started_ = std::chrono::steady_clock::now();
    }
    return start;
}

void EventDelivery::WriteStart::run() {
    switch (what) {
        case What::nothing:
            break;
        case What::event:
            sink->write_event(std::move(event));
            break;
        case What::stopped:
            sink->write_stopped();
            break;
        case What::ended:
            sink->writing_ended();
            break;
    }
}

std::size_t EventDelivery::cost(const DeliveredEvent& event) {
    // An index event counts as a small block, so a flood of marks is bounded too.
    return event.pcm.size() + 64;
}

void EventDelivery::drop_queued(CallQueue& call) {
    call.events_.clear();
    call.queued_bytes_ = 0;
}

void EventDelivery::drop_queued_speech(CallQueue& call) {
    std::erase_if(call.events_,
                  [](const DeliveredEvent& event) { return event.kind != DeliveredEvent::Kind::cut; });
    call.queued_bytes_ = 0;
    for (const DeliveredEvent& event : call.events_)
        call.queued_bytes_ += cost(event);
}

std::uint64_t EventDelivery::epoch() {
    std::lock_guard lock(mutex_);
    return epoch_;
}

bool EventDelivery::activate(std::uint64_t epoch, CallQueue* call, std::size_t text_bytes,
                             std::size_t marks) {
    std::lock_guard lock(mutex_);
    if (epoch != epoch_ || (call != nullptr && call->cut_)) return false;
    active_ = true;
    if (call != nullptr) batches_in_engine_.push_back(SpokenBatch{text_bytes, marks});
    return true;
}

EventDelivery::WritesInFlight EventDelivery::deactivate(CutReason reason) {
    WriteStart start;
    WritesInFlight in_flight;
    {
        std::lock_guard lock(mutex_);
        active_ = false;
        ++epoch_;
        pending_audio_.clear();
        unspoken_bytes_ = 0;
        batches_in_engine_.clear();
        const auto now = std::chrono::steady_clock::now();
        for (const auto& call : calls_) {
            // A cut an earlier Stop or Init queued stays: Init closes the
            // gate more than once while it waits for the engine.
            drop_queued_speech(*call);
            // Taken from its queue before the gate closed: the last of the
            // stopped speech for this call, unless it is stuck.
            if (call->writing_ && now - call->write_started_ < stop_write_wait)
                in_flight.calls.emplace_back(call, call->writes_done_);
        }
        room_.notify_all();
        // The owner is cut for this reason (which also ends its ownership).
        if (const std::shared_ptr<CallQueue> owner = owner_; owner && owner->reports_cuts_) {
            cut_locked(*owner, reason);
            start = next_write(*owner);
        }
    }
    start.run();
    return in_flight;
}

bool EventDelivery::wait_until_written(const WritesInFlight& in_flight,
                                       std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return write_finished_.wait_for(lock, timeout, [&] {
        return std::all_of(in_flight.calls.begin(), in_flight.calls.end(), [](const auto& write) {
            const auto& [call, done_before] = write;
            return call->forgotten_ || call->writes_done_ > done_before;
        });
    });
}

bool EventDelivery::reserve_text(std::size_t bytes, std::size_t limit) {
    std::lock_guard lock(mutex_);
    if (unspoken_bytes_ > limit || bytes > limit - unspoken_bytes_) return false;
    unspoken_bytes_ += bytes;
    return true;
}

void EventDelivery::release_text(std::size_t bytes, std::uint64_t epoch) {
    std::lock_guard lock(mutex_);
    if (epoch != epoch_) return;
    unspoken_bytes_ -= std::min(unspoken_bytes_, bytes);
}

void EventDelivery::flush_pending_to_owner() {
    if (pending_audio_.empty()) return;
    if (!owner_) {
        // Made while no call owned the events: nobody's, so it goes.
        pending_audio_.clear();
        return;
    }
    DeliveredEvent audio{DeliveredEvent::Kind::audio, std::move(pending_audio_), 0};
    pending_audio_.clear();
    owner_->queued_bytes_ += cost(audio);
    owner_->events_.push_back(std::move(audio));
}

void EventDelivery::cut_locked(CallQueue& call, CutReason reason) {
    if (!call.reports_cuts_ || call.cut_ || call.closed_ || call.finishing_) return;
    call.cut_ = true;
    DeliveredEvent cut{DeliveredEvent::Kind::cut, {}, 0, reason};
    call.queued_bytes_ += cost(cut);
    call.events_.push_back(std::move(cut));
    if (owner_.get() == &call) owner_.reset();
}

std::shared_ptr<CallQueue> EventDelivery::new_call(CallSink* sink) {
    auto call = std::make_shared<CallQueue>();
    call->sink_ = sink;
    return call;
}

std::shared_ptr<CallQueue> EventDelivery::open_call(CallSink* sink) {
    auto call = new_call(sink);
    return open_call(call) ? call : nullptr;
}

bool EventDelivery::open_call(const std::shared_ptr<CallQueue>& call) {
    std::vector<WriteStart> starts;
    {
        std::lock_guard lock(mutex_);
        if (all_closed_) return false;
        calls_.insert(call);
        // What was held for the previous owner is its own (and nobody's
        // without one), and so is its end, if it asked to hear of one.
        flush_pending_to_owner();
        if (owner_) {
            CallQueue& previous = *owner_;
            previous.lost_events_ = true;
            previous.lost_order_ = ++calls_that_lost_events_;
            cut_locked(previous, CutReason::another_stream);
            starts.push_back(next_write(previous));
        }
        owner_ = call;
        drop_unread_backlogs(starts);
        room_.notify_all();  // a callback waiting on the previous owner goes on with this one
    }
    for (auto& start : starts)
        start.run();
    return true;
}

void EventDelivery::drop_unread_backlogs(std::vector<WriteStart>& starts) {
    for (;;) {
        std::size_t held = 0;
        CallQueue* first_lost = nullptr;
        for (const auto& call : calls_) {
            if (!call->lost_events_ || call->queued_bytes_ == 0) continue;
            held += call->queued_bytes_;
            if (first_lost == nullptr || call->lost_order_ < first_lost->lost_order_)
                first_lost = call.get();
        }
        if (held <= lost_backlog_limit_bytes) return;
        first_lost->dropped_unread_ = true;
        close_locked(*first_lost);
        starts.push_back(next_write(*first_lost));
    }
}

void EventDelivery::finish_call(CallQueue& call) {
    WriteStart start;
    {
        std::lock_guard lock(mutex_);
        if (owner_.get() == &call) {
            // The audio held back is the last of what this call was due.
            flush_pending_to_owner();
            owner_.reset();
        }
        call.finishing_ = true;
        room_.notify_all();
        start = next_write(call);
    }
    start.run();
}

void EventDelivery::close_locked(CallQueue& call) {
    if (owner_.get() == &call) {
        pending_audio_.clear();  // held for this call alone
        owner_.reset();
    }
    call.closed_ = true;
    drop_queued(call);
    room_.notify_all();
}

void EventDelivery::close_call(CallQueue& call) {
    WriteStart start;
    {
        std::lock_guard lock(mutex_);
        close_locked(call);
        start = next_write(call);
    }
    start.run();
}

void EventDelivery::report_cuts(CallQueue& call) {
    WriteStart start;
    {
        std::lock_guard lock(mutex_);
        call.reports_cuts_ = true;
        if (call.lost_events_) {
            cut_locked(call, CutReason::another_stream);
            start = next_write(call);
        }
    }
    start.run();
}

void EventDelivery::close_all_calls() {
    std::vector<WriteStart> starts;
    {
        std::lock_guard lock(mutex_);
        all_closed_ = true;
        active_ = false;
        ++epoch_;
        pending_audio_.clear();
        unspoken_bytes_ = 0;
        batches_in_engine_.clear();
        for (const auto& call : calls_) {
            close_locked(*call);
            starts.push_back(next_write(*call));
        }
    }
    for (auto& start : starts)
        start.run();
}

void EventDelivery::write_done(CallQueue& call, bool ok) {
    WriteStart start;
    {
        std::lock_guard lock(mutex_);
        call.writing_ = false;
        ++call.writes_done_;
        write_finished_.notify_all();
        // A broken stream: nothing more can reach its client.
        if (!ok) close_locked(call);
        start = next_write(call);
    }
    start.run();
}

void EventDelivery::forget_call(const std::shared_ptr<CallQueue>& call) {
    std::lock_guard lock(mutex_);
    if (owner_ == call) {
        pending_audio_.clear();
        owner_.reset();
    }
    call->closed_ = true;
    call->forgotten_ = true;
    drop_queued(*call);
    calls_.erase(call);
    room_.notify_all();
    write_finished_.notify_all();
}

std::size_t EventDelivery::queued_bytes_total() {
    std::lock_guard lock(mutex_);
    std::size_t total = 0;
    for (const auto& call : calls_)
        total += call->queued_bytes_;
    return total;
}

std::vector<DeliveredEvent> EventDelivery::take_queued(CallQueue& call) {
    std::lock_guard lock(mutex_);
    std::vector<DeliveredEvent> taken(std::make_move_iterator(call.events_.begin()),
                                      std::make_move_iterator(call.events_.end()));
    drop_queued(call);
    room_.notify_all();
    return taken;
}

}  // namespace eci_server
