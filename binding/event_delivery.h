// EventDelivery: the way from the engine's callback to the clients' streams.
//
// The engine calls back on its own thread with waveform and index messages.
// The callback batches audio (6600 bytes or more per event, the rest of an
// utterance at its end marker) and appends each event to the outbound queue
// of the Tts call that owns the events: the call opened last. The audio held
// back for the next block belongs to that call: when it ends or loses the
// events, what is held goes to it (or is dropped with it), never to the next. When no write
// of that call is in flight, the callback starts the write itself, on its
// own thread, through the call's CallSink (the service's stream, whose
// writes never block); each finished write takes the next queued event.
// No thread waits for a write, and no lock is held while a sink is called.
//
// A slow reader still paces the engine: when the owner's queue holds
// `queue_limit_bytes` or more, the callback waits until there is room, the
// owner changes, the call ends, or Stop closes the gate. Nobody else ever
// waits on a reader.
//
// Speech has an epoch. Stop and Init raise it (closing the gate); a synth
// opens the gate only for the epoch it saw when it was received, so a synth
// that races a Stop can never reopen the gate for the stopped speech. Stop
// and Init drop every queued event; the writes already in flight are named
// to them, and Stop answers only once those are done (wait_until_written),
// so on a connection read in order nothing of the stopped speech comes after
// Stop's reply.
//
// A call may ask to hear of cuts (report_cuts): when another call takes the
// events, or Stop or Init ends the speech, it gets one `cut` event, after
// everything it was due, and speaks no more (its synths are refused).
//
// The unspoken text: text and marks held by the calls until their synth, and
// what the engine was handed and has not yet spoken, counted together
// against a bound. Each synth's text is followed by a mark of the server's
// own (passage_mark); when the engine reports it, that text has been spoken
// and its count is released. Stop and Init release everything.
//
// No gRPC in here, so it can be tested (and run under ThreadSanitizer) alone.
#pragma once

#include <chrono>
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

// Why a call that reports cuts lost its speech.
enum class CutReason { another_stream, stop, init };

// One event for a client: a block of audio, an index value, or a cut.
struct DeliveredEvent {
    enum class Kind { audio, index, cut };
    Kind kind = Kind::audio;
    std::string pcm;  // audio: 16-bit little-endian mono samples
    int index = 0;    // index: the value reached (-1 for the end of an utterance)
    CutReason cut_reason = CutReason::another_stream;  // cut: why
};

// Where one call's events are written: the service's stream. EventDelivery
// starts at most one write of a call at a time, always with no lock held, and
// the sink answers each write_event / write_stopped with
// EventDelivery::write_done once that write has completed (or failed). Calls
// may come from any thread that changes a call's queue: the engine's (or,
// for an engine that speaks synchronously, the pool thread inside
// eciSynthesize), the thread that reports a finished write, a call's own
// reaction as its client closes, cancels or asks to hear of cuts, the thread
// of a call that opens (to its predecessor), and Stop's or Init's (a cut);
// none of them may block.
class CallSink {
public:
    virtual void write_event(DeliveredEvent event) = 0;
    // Every queued event is written: `stopped`, last, once.
    virtual void write_stopped() = 0;
    // No write is in flight and none will start again: the call's writing is
    // over (after `stopped`, or because the call was closed). Said once.
    virtual void writing_ended() = 0;

protected:
    ~CallSink() = default;
};

class EventDelivery;

// The outbound queue of one Tts call. Its fields are EventDelivery's, guarded
// by its mutex; the call holds it through a shared pointer.
class CallQueue {
private:
    friend class EventDelivery;
    CallSink* sink_ = nullptr;  // where its events go; none: they wait to be taken
    std::deque<DeliveredEvent> events_;
    std::size_t queued_bytes_ = 0;   // audio and index events, as counted against the limit
    bool writing_ = false;           // a write to the sink is in flight
    std::uint64_t writes_done_ = 0;  // writes the sink reported finished
    std::chrono::steady_clock::time_point write_started_;  // when the write in flight began
    bool forgotten_ = false;        // forget_call ran: no write of it is in flight
    bool finishing_ = false;        // the client is done: write what is queued, then `stopped`
    bool closed_ = false;           // nothing more is queued or written
    bool ended_ = false;            // the sink was told its writing is over
    bool lost_events_ = false;      // another call took the events from it
    std::uint64_t lost_order_ = 0;  // when it lost them: lower is earlier
    bool dropped_unread_ = false;   // closed because its backlog was never read
    bool reports_cuts_ = false;     // the client asked to hear of cuts
    bool cut_ = false;              // it was cut: it speaks no more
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
    // How much the calls that lost the events hold together, at most: past
    // it, the one that lost them first is closed with its backlog (a client
    // that reads has long had its queue written).
    static constexpr std::size_t lost_backlog_limit_bytes = 8 * 1024 * 1024;

    // How long Stop's reply waits, at most, for the writes in flight. A write
    // in flight for longer already is taken as stuck (its client does not
    // read) and is not waited for, so a stuck stream never slows a Stop.
    static constexpr std::chrono::milliseconds stop_write_wait{250};

    EventDelivery();
    EventDelivery(const EventDelivery&) = delete;
    EventDelivery& operator=(const EventDelivery&) = delete;

    // The buffer every engine instance writes its samples into. Its size is
    // fixed, so its storage never moves once given to an engine.
    std::span<std::int16_t> output_buffer() { return output_buffer_; }

    // ---- The engine's side.

    // One engine message: 1 (processed) or 2 (declined: the gate is closed).
    int handle_engine_message(int message, int parameter);

    // The speech epoch now: a synth reads it when it is received and opens
    // the gate with it.
    std::uint64_t epoch();
    // Opens the gate (before synthesis) for speech of `epoch`; does nothing
    // and returns false when Stop or Init raised the epoch since, or when
    // `call` (the call whose synth this is, if any) was cut. A synth's text
    // of `text_bytes` (counted by reserve_text) then counts as handed to the
    // engine until its passage mark is reported.
    bool activate(std::uint64_t epoch, CallQueue* call = nullptr, std::size_t text_bytes = 0,
                  std::size_t marks = 0);
    // Opens the gate for the epoch now (tests).
    void activate() { activate(epoch()); }
    // The writes that were in flight as Stop or Init closed the gate: each
    // call with one, and how many of its writes had finished by then.
    struct WritesInFlight {
        std::vector<std::pair<std::shared_ptr<CallQueue>, std::uint64_t>> calls;
        bool empty() const { return calls.empty(); }
    };
    // Stop and Init: closes the gate and raises the epoch, drops the audio
    // held for the next batch and every queued, not yet written event of
    // every call, releases the unspoken text count, and wakes a callback
    // that waits for room (it then declines). The owning call, when it
    // reports cuts, is cut for `reason` (its `cut` is written after the
    // write in flight). Never waits; returns the writes in flight for less
    // than stop_write_wait, which hold the last of the stopped speech.
    WritesInFlight deactivate(CutReason reason = CutReason::stop);
    // Waits until every write of `in_flight` has finished (or its call was
    // forgotten): true, or false after `timeout`. A write finishes once its
    // stream took it, which waits for the client to read when the stream's
    // flow-control window is full; hence the bound. Never call it on a
    // thread that reports finished writes.
    bool wait_until_written(const WritesInFlight& in_flight, std::chrono::milliseconds timeout);

    // ---- The unspoken text.

    // The mark the server puts after each synth's text.
    static constexpr int passage_mark = 0x7EFFFFFF;
    // Counts `bytes` more of unspoken text: false (and nothing counted) when
    // it would pass `limit`.
    bool reserve_text(std::size_t bytes, std::size_t limit);
    // Gives back `bytes` reserved in `epoch` and never handed to the engine
    // (Stop and Init released everything of an earlier epoch already).
    void release_text(std::size_t bytes, std::uint64_t epoch);
    std::size_t unspoken_text_bytes() {
        return read_locked([&] { return unspoken_bytes_; });
    }

    // ---- A call's side.

    // A queue for a new Tts call whose events are written to `sink`; without
    // one they wait in the queue until taken (take_queued).
    static std::shared_ptr<CallQueue> new_call(CallSink* sink = nullptr);
    // The call opens: its queue becomes the owner of the engine's events at
    // once. The previous owner keeps what was already queued for it and the
    // audio held for the next block, and is cut if it reports cuts. False
    // (and nothing changed) once close_all_calls has run.
    bool open_call(const std::shared_ptr<CallQueue>& call);
    // new_call and open_call at once (tests); null once close_all_calls ran.
    std::shared_ptr<CallQueue> open_call(CallSink* sink = nullptr);
    // The client is done sending: the call no longer receives events; what
    // is queued is written, then `stopped`.
    void finish_call(CallQueue& call);
    // The call ended otherwise (cancelled, disconnected, failed): its queue
    // and the audio held for it are dropped and nothing more is written; the
    // sink is told its writing ended once no write is in flight.
    void close_call(CallQueue& call);
    // The client asked to hear of cuts. A call that has already lost the
    // events is cut at once.
    void report_cuts(CallQueue& call);
    // The call was cut: its requests are to be dropped.
    bool is_cut(const CallQueue& call) {
        return read_locked([&] { return call.cut_; });
    }
    // The call was closed because it lost the events and never read what it
    // was due, while others needed the room.
    bool dropped_unread(const CallQueue& call) {
        return read_locked([&] { return call.dropped_unread_; });
    }
    // The server is ending: every call is closed as by close_call, and the
    // gate as by deactivate; no call opens after this.
    void close_all_calls();
    // The sink's write finished; `ok` false when the stream is broken (the
    // call is then closed). Starts the next write, if any.
    void write_done(CallQueue& call, bool ok);
    // The call is gone: forgets it. Its sink must have been told its writing
    // ended (or it has none).
    void forget_call(const std::shared_ptr<CallQueue>& call);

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
    // A write to start once the lock is released: at most one per call, in
    // the order the queue gives.
    struct WriteStart {
        enum class What { nothing, event, stopped, ended };
        What what = What::nothing;
        CallSink* sink = nullptr;
        DeliveredEvent event;
        // Calls the sink; no lock may be held.
        void run();
    };

    // Guards everything below and every CallQueue's fields. Held only for
    // short bookkeeping: never across a sink call, an engine call, or a wait
    // other than on the condition variable below (which releases it).
    std::mutex mutex_;
    std::condition_variable room_;  // a callback waits here for room in the owner's queue

    // Written by the engine, read by its callback only (never concurrently).
    std::vector<std::int16_t> output_buffer_;

    bool active_ = false;                         // while false every engine message is declined
    bool all_closed_ = false;                     // close_all_calls ran: no call opens
    std::uint64_t epoch_ = 0;                     // raised by deactivate()
    std::string pending_audio_;                   // audio not yet handed over as a batch
    std::shared_ptr<CallQueue> owner_;            // the call that receives the engine's events
    std::set<std::shared_ptr<CallQueue>> calls_;  // every call not yet forgotten

    std::condition_variable write_finished_;  // wait_until_written waits here

    std::uint64_t calls_that_lost_events_ = 0;  // numbers lost_order_

    // The unspoken text: bytes held by calls or handed to the engine.
    std::size_t unspoken_bytes_ = 0;
    // What each synth handed to the engine and the engine has not yet
    // spoken, in order: its bytes and how many of the client's marks come
    // before its passage mark.
    struct SpokenBatch {
        std::size_t bytes = 0;
        std::size_t marks = 0;
    };
    std::deque<SpokenBatch> batches_in_engine_;

    int handle_locked(std::unique_lock<std::mutex>& lock, int message, int parameter, WriteStart& start);
    // Appends `event` to the owner's queue, waiting for room while the owner
    // stays the same and the gate open, and takes the write to start when
    // none is in flight. False when the gate closed meanwhile.
    bool hand_over(std::unique_lock<std::mutex>& lock, DeliveredEvent event, WriteStart& start);
    // The call's next write, when none is in flight.
    WriteStart next_write(CallQueue& call);
    static std::size_t cost(const DeliveredEvent& event);
    // What `read` returns, read under the mutex.
    template <class Read>
    auto read_locked(Read read) -> decltype(read()) {
        std::lock_guard lock(mutex_);
        return read();
    }
    static void drop_queued(CallQueue& call);
    // Drops the call's queued audio and index events; a queued cut stays.
    static void drop_queued_speech(CallQueue& call);
    // Closes `call` (no owner, nothing queued); the lock is held.
    void close_locked(CallQueue& call);
    // The audio held for the next block, as a last block for the owner, or
    // dropped when there is none; the lock is held.
    void flush_pending_to_owner();
    // Cuts `call` for `reason` if it reports cuts: its `cut` event is queued
    // last; the lock is held.
    void cut_locked(CallQueue& call, CutReason reason);
    // Closes the calls that lost the events first while together they hold
    // more than lost_backlog_limit_bytes; their writes to start go to
    // `starts`. The lock is held.
    void drop_unread_backlogs(std::vector<WriteStart>& starts);
    // Whether an index the engine reported is a passage mark, releasing the
    // text it ends; the lock is held.
    bool passage_reported(int value);
};

// Watches one eciSynthesize on the thread that calls it: whether the engine
// called back on that thread before the call returned, that is, whether it
// speaks inside eciSynthesize. Made just before the call, read after it.
class SynthesizeWatch {
public:
    SynthesizeWatch();
    ~SynthesizeWatch();
    SynthesizeWatch(const SynthesizeWatch&) = delete;
    SynthesizeWatch& operator=(const SynthesizeWatch&) = delete;
    bool called_back_inside() const;

private:
    bool was_watching_;  // an outer watch on this thread (a nested synth)
};

// The function registered with the engine; the user data is the EventDelivery.
int ECI_CALL engine_callback(EciHandle engine, int message, int parameter, int reserved,
                             void* user_data);

}  // namespace eci_server
