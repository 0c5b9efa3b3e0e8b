// EventDelivery: the way from the engine's callback to the clients' streams.
//
// The engine calls back on its own thread with waveform and index messages.
// The callback batches audio (6600 bytes or more per event, the rest of an
// utterance at its end marker) and appends each event to the outbound queue
// of the Tts call that owns the events: the call opened last. Each call has
// its own writer, which takes events from its queue and writes them to the
// call's stream; nothing here ever writes to a stream or waits on one.
//
// A slow reader still paces the engine: when the owner's queue holds
// `queue_limit_bytes` or more, the callback waits until there is room, the
// owner changes, the call ends, or Stop closes the gate. Nobody else ever
// waits on a reader.
//
// No gRPC in here, so it can be tested (and run under ThreadSanitizer) alone.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "eci_api.h"
#include "protocol/eci_protocol.h"

namespace eci_server {

// One event for a client: a block of audio or an index value.
struct DeliveredEvent {
    enum class Kind { audio, index };
    Kind kind = Kind::audio;
    std::string pcm;  // audio: 16-bit little-endian mono samples
    int index = 0;    // index: the value reached (-1 for the end of an utterance)
};

// What a call's writer is to do next.
enum class NextStep {
    write_event,    // write the event taken from the queue
    write_stopped,  // every queued event is written: write `stopped`, last
    end,            // the call ended without `stopped` (cancelled, failed)
};

class EventDelivery;

// The outbound queue of one Tts call. Its fields are EventDelivery's, guarded
// by its mutex; the call holds it through a shared pointer.
class CallQueue {
private:
    friend class EventDelivery;
    std::deque<DeliveredEvent> events_;
    std::size_t queued_bytes_ = 0;   // audio and index events, as counted against the limit
    bool finishing_ = false;         // the client is done: write what is queued, then `stopped`
    bool closed_ = false;            // the call ended: its writer ends, nothing more is queued
    std::condition_variable ready_;  // the writer waits here for events or an end
};

class EventDelivery {
public:
    // Size of the engine's output buffer in samples, and the batch threshold.
    static constexpr std::size_t batch_bytes = eci_protocol::audio_batch_bytes;
    static constexpr int output_buffer_samples = static_cast<int>(batch_bytes / 2);
    // The index value that marks the end of an utterance, and what the client
    // is told in its place.
    static constexpr int end_marker = eci_protocol::end_of_utterance;
    static constexpr int end_index_value = eci_protocol::end_reported;
    // How much a call's queue holds before the engine waits: about 95 s of
    // speech at 11025 Hz.
    static constexpr std::size_t queue_limit_bytes = 2 * 1024 * 1024;

    EventDelivery();
    EventDelivery(const EventDelivery&) = delete;
    EventDelivery& operator=(const EventDelivery&) = delete;

    // The buffer every engine instance writes its samples into. Its size is
    // fixed, so its storage never moves once given to an engine.
    std::span<std::int16_t> output_buffer() { return output_buffer_; }

    // ---- The engine's side.

    // One engine message: 1 (processed) or 2 (declined: the gate is closed).
    int handle_engine_message(int message, int parameter);

    // Opens the gate (before synthesis).
    void activate();
    // Stop: closes the gate, drops the audio held for the next batch and
    // every queued, not yet written event of every call, and wakes a
    // callback that waits for room (it then declines). Returns at once.
    void deactivate();

    // ---- A call's side.

    // A new Tts call: its queue becomes the owner of the engine's events at
    // once. The previous owner keeps what was already queued for it.
    std::shared_ptr<CallQueue> open_call();
    // The client is done sending: the call no longer receives events, and
    // its writer writes what is queued and then `stopped`.
    void finish_call(CallQueue& call);
    // The call ended otherwise (cancelled, disconnected, failed): its queue
    // is dropped and its writer ends without writing anything more.
    void close_call(CallQueue& call);
    // The call is gone: forgets it. Its writer must have ended.
    void forget_call(const std::shared_ptr<CallQueue>& call);

    // The writer's wait: blocks until there is something to do. On
    // write_event, `event` holds the event, already taken from the queue.
    NextStep next_step(CallQueue& call, DeliveredEvent& event);

    // ---- Views for tests and diagnostics.
    bool is_active() {
        return read_locked([&] { return active_; });
    }
    std::size_t pending_bytes() {
        return read_locked([&] { return pending_audio_.size(); });
    }
    bool has_owner() {
        return read_locked([&] { return owner_ != nullptr; });
    }
    std::size_t queued_bytes(const CallQueue& call) {
        return read_locked([&] { return call.queued_bytes_; });
    }
    // Bytes queued for all calls together.
    std::size_t queued_bytes_total();
    // Takes every queued event of `call` without waiting, as its writer would.
    std::vector<DeliveredEvent> take_queued(CallQueue& call);

private:
    // Guards everything below and every CallQueue's fields. Held only for
    // short bookkeeping: never across a stream write, an engine call, or a
    // wait other than on the condition variables below (which release it).
    std::mutex mutex_;
    std::condition_variable room_;  // a callback waits here for room in the owner's queue

    // Written by the engine, read by its callback only (never concurrently).
    std::vector<std::int16_t> output_buffer_;

    bool active_ = false;                         // while false every engine message is declined
    std::string pending_audio_;                   // audio not yet handed over as a batch
    std::shared_ptr<CallQueue> owner_;            // the call that receives the engine's events
    std::set<std::shared_ptr<CallQueue>> calls_;  // every call not yet forgotten

    // Appends `event` to the owner's queue, waiting for room while the owner
    // stays the same and the gate open. False when the gate closed meanwhile.
    bool hand_over(std::unique_lock<std::mutex>& lock, DeliveredEvent event);
    static std::size_t cost(const DeliveredEvent& event);
    // What `read` returns, read under the mutex.
    template <class Read>
    auto read_locked(Read read) -> decltype(read()) {
        std::lock_guard lock(mutex_);
        return read();
    }
    static void drop_queued(CallQueue& call);
};

// The function registered with the engine; the user data is the EventDelivery.
int ECI_CALL engine_callback(EciHandle engine, int message, int parameter, int reserved,
                             void* user_data);

}  // namespace eci_server
