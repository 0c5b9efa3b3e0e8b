// TtsReactor: one Tts call on gRPC's callback API.
//
// Requests are applied in the order they arrive: one read is outstanding at a
// time, and the next is started only once the request before it was applied.
// Text and marks are held by the call (counted against the unspoken text
// bound) until its synth, which hands them to the engine together on the
// service's worker pool, since an engine may speak inside eciSynthesize;
// once the engine in use has shown that it returns from eciSynthesize at
// once, the synth is handed over on the read's own reaction.
// What a call holds without synth dies with it, or with Stop or Init. A call
// that was cut (report_cuts) reads and drops its text, marks and synths.
//
// Events are written by EventDelivery through this call's CallSink side: the
// engine's thread starts a write when none is in flight, and each finished
// write starts the next. When the call's writing is over (after `stopped`,
// or once the call was closed) and no request is being applied, the call is
// finished with its status.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "binding/engine_host.h"
#include "binding/event_delivery.h"
#include "eci.grpc.pb.h"
#include "service/service.h"

namespace eci_server {

class TtsReactor final : public grpc::ServerBidiReactor<eci::TtsRequest, eci::TtsEvent>,
                         private CallSink {
public:
    TtsReactor(Service& service, grpc::CallbackServerContext* context);

    void OnReadDone(bool ok) override;
    void OnWriteDone(bool ok) override;
    void OnCancel() override;
    void OnDone() override;

    // For the service's watch of idle streams, under its streams lock: true
    // when the call has read no request for `idle` and is applying none; the
    // call then counts as applying one, so it cannot finish until
    // end_for_idling.
    bool hold_if_idle(std::chrono::steady_clock::time_point now, std::chrono::milliseconds idle);
    // Ends a call hold_if_idle held with UNAVAILABLE, and lets it finish.
    void end_for_idling(std::chrono::milliseconds idle);

private:
    // After a request: read the next one, or not (the client is done, the
    // call failed, or the pool reads on after synthesis).
    enum class Next { read, stop };

    // CallSink: EventDelivery's writes to this call's stream.
    void write_event(DeliveredEvent event) override;
    void write_stopped() override;
    void writing_ended() override;

    // Applies request_.
    Next apply_request();
    // Holds `piece` of `bytes` for the next synth; false when the unspoken
    // text bound refused it.
    bool hold(SpeechPiece piece, std::size_t bytes);
    // Drops what the call holds for its next synth; its count goes back.
    void drop_held();
    // Hands what the call holds to the engine with a synth: here when the
    // engine returns from eciSynthesize at once, otherwise on the worker pool.
    Next synthesize();
    // Hands `utterance` to the engine and starts it; the call fails when
    // that cannot be done.
    Next start_speech(std::uint64_t epoch, const Utterance& utterance);
    // The client sends nothing more: what is queued is written, then `stopped`.
    void requests_ended();
    // Ends the call with `status`: its queue is dropped.
    void fail(grpc::Status status);
    // After a request: reads the next, or not; then finishes if all is over.
    void after_request(Next next);
    // Admits the call and starts its first read, or finishes it at once.
    void open();
    // StartRead, StartWrite and Finish, each with the order gRPC keeps
    // between it and its reaction told to ThreadSanitizer (grpc_handoff.h).
    void start_read();
    void start_write();
    void finish(const grpc::Status& status);
    // Finishes the call once its writing is over and no request is applied.
    // Takes the lock under which the caller changed that state, so the check
    // sees the change and no other thread can finish (and so free) the call
    // in between; after it returns the caller must not touch the call.
    void finish_when_done(std::unique_lock<std::mutex> lock);

    Service& service_;
    grpc::CallbackServerContext* const context_;
    const std::string peer_;           // the client, for the log, named while its connection is open
    const StreamClient client_;        // the process and connection the call counts against
    std::shared_ptr<CallQueue> call_;  // null when the call was refused
    eci::TtsRequest request_;          // the one read outstanding, or being applied
    eci::TtsEvent outgoing_;           // the one write in flight
    // Text and marks for the next synth. Touched only while a request is
    // applied (one at a time, in order) and by OnDone, after the last.
    Utterance held_;

    // Guards the fields below.
    std::mutex mutex_;
    grpc::Status status_;           // what the call ends with
    int applying_ = 0;              // requests being applied (a read reaction or a pool task)
    bool writing_over_ = false;     // EventDelivery said the call's writing ended
    bool finished_ = false;         // Finish was called
    bool stopped_written_ = false;  // `stopped` went out: the call ended as the client asked
    std::chrono::steady_clock::time_point last_request_;  // when the last request was read
};

}  // namespace eci_server
