#include "tts_reactor.h"

#include <algorithm>
#include <string>

#include "binding/text_conversion.h"
#include "service/grpc_handoff.h"
#include "service/service.h"

namespace eci_server {

namespace {

grpc::Status too_much_text() {
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        "more than " + std::to_string(EngineHost::unspoken_text_limit >> 20) +
                            " MiB of text and marks wait to be spoken; let speech pass or call Stop");
}

eci::Cut::Reason cut_reason(CutReason reason) {
    switch (reason) {
        case CutReason::another_stream:
            return eci::Cut::ANOTHER_STREAM;
        case CutReason::stop:
            return eci::Cut::STOP;
        case CutReason::init:
            return eci::Cut::INIT;
    }
    return eci::Cut::REASON_UNSPECIFIED;
}

grpc::Status shutting_down() {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "eci-server is shutting down");
}

}  // namespace

TtsReactor::TtsReactor(Service& service, grpc::CallbackServerContext* context)
    : service_(service),
      context_(context),
      peer_(service.peer_name(context)),
      client_(service.stream_client(context)),
      last_request_(std::chrono::steady_clock::now()) {
    open();
    // gRPC binds the reactor to its call, and so may run OnCancel, only once
    // the handler that made it returned.
    handed_to_grpc(&call_);
}

void TtsReactor::open() {
    if (grpc::Status refused = service_.admit(context_); !refused.ok()) {
        finished_ = true;
        finish(refused);
        return;
    }
    if (service_.shutting_down()) {
        finished_ = true;
        finish(shutting_down());
        return;
    }
    // A call its client cancelled before this handler ran (gRPC may run it
    // after the handler of a newer call of the same client) must not take
    // the events from that newer call, nor a slot.
    if (context_->IsCancelled()) {
        finished_ = true;
        finish(grpc::Status::CANCELLED);
        return;
    }
    if (grpc::Status limit = service_.take_stream_slot(this, client_); !limit.ok()) {
        finished_ = true;
        service_.log(LogLevel::warning, "Tts from " + peer_ + " refused: " + limit.error_message());
        finish(limit);
        return;
    }
    // From now on the engine's events are queued for this call. The call is
    // known as call_ before a write can start on it.
    call_ = EventDelivery::new_call(this);
    if (!service_.delivery_.open_call(call_)) {
        // The server began to shut down after the check above.
        call_.reset();
        service_.release_stream_slot(this, client_);
        finished_ = true;
        finish(shutting_down());
        return;
    }
    start_read();
}

void TtsReactor::OnReadDone(bool ok) {
    taken_from_grpc(&request_);
    bool finished;
    {
        std::lock_guard lock(mutex_);
        // A read that was outstanding when the call ended (its client went
        // away, a write failed) may still complete, even with a request:
        // nothing more is applied or read, and no operation may start on a
        // finished call.
        finished = finished_;
        if (!finished) {
            ++applying_;
            if (writing_over_) ok = false;
            last_request_ = std::chrono::steady_clock::now();
        }
    }
    if (!finished) {
        if (ok) {
            after_request(apply_request());
        } else {
            requests_ended();
            after_request(Next::stop);
        }
    }
    // gRPC runs OnDone only once this reaction returned.
    handed_to_grpc(this);
}

TtsReactor::Next TtsReactor::apply_request() {
    EngineHost& host = service_.host_;
    try {
        switch (request_.payload_case()) {
            case eci::TtsRequest::kAddText:
            case eci::TtsRequest::kInsertIndex:
            case eci::TtsRequest::kSynth: {
                if (!host.ready()) {
                    fail(engine_not_initialized());
                    return Next::stop;
                }
                // A call that was cut speaks no more: what it sends is dropped.
                if (service_.delivery_.is_cut(*call_)) {
                    drop_held();
                    return Next::read;
                }
                if (request_.has_synth()) return synthesize();
                SpeechPiece piece;
                std::size_t bytes = EngineHost::request_cost_bytes;
                if (request_.has_add_text()) {
                    // The engine takes a C string: a NUL inside the text would
                    // end it there, so it is read as a space.
                    std::string utf8 = std::move(*request_.mutable_add_text()->mutable_text());
                    std::replace(utf8.begin(), utf8.end(), '\0', ' ');
                    piece.text = wide_to_ansi(utf8_to_wide(utf8));
                    bytes += piece.text.size();
                } else {
                    piece.is_mark = true;
                    piece.mark = request_.insert_index().index();
                }
                if (!hold(std::move(piece), bytes)) {
                    fail(too_much_text());
                    host.stop_speech();  // what waits unspoken goes with the call
                    return Next::stop;
                }
                return Next::read;
            }
            case eci::TtsRequest::kReportCuts:
                service_.delivery_.report_cuts(*call_);
                return Next::read;
            case eci::TtsRequest::kTerminate:
                requests_ended();
                return Next::stop;
            case eci::TtsRequest::PAYLOAD_NOT_SET:
                return Next::read;
        }
    } catch (...) {
        // A text that could not be converted or stored.
        fail(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "the request could not be handled"));
        return Next::stop;
    }
    return Next::read;
}

bool TtsReactor::hold(SpeechPiece piece, std::size_t bytes) {
    const std::uint64_t epoch = service_.delivery_.epoch();
    // Stop and Init drop what was held before them.
    if (held_.epoch != epoch) held_ = Utterance{{}, 0, 0, epoch};
    if (!service_.host_.reserve_unspoken_text(bytes)) return false;
    held_.bytes += bytes;
    if (piece.is_mark) ++held_.marks;
    try {
        held_.pieces.push_back(std::move(piece));
    } catch (...) {
        drop_held();
        throw;
    }
    return true;
}

void TtsReactor::drop_held() {
    service_.delivery_.release_text(held_.bytes, held_.epoch);
    held_ = Utterance{};
}

TtsReactor::Next TtsReactor::synthesize() {
    const std::uint64_t epoch = service_.delivery_.epoch();
    if (held_.epoch != epoch) held_ = Utterance{{}, 0, 0, epoch};
    // An engine that speaks on a thread of its own returns from
    // eciSynthesize at once, as from the engine calls the unary methods make
    // on gRPC's threads: the utterance is handed over here, and the next
    // request is read without a hop to the pool.
    if (service_.host_.synthesize_returns_at_once()) {
        return start_speech(epoch, std::exchange(held_, Utterance{}));
    }
    auto utterance = std::make_shared<Utterance>(std::exchange(held_, Utterance{}));
    // Speech may start inside eciSynthesize and wait there for a slow
    // reader, so it runs on the pool; the next request is read once it has
    // been handed over.
    {
        std::lock_guard lock(mutex_);
        ++applying_;
    }
    try {
        service_.workers_.post(
            [this, epoch, utterance] { after_request(start_speech(epoch, *utterance)); });
    } catch (...) {
        {
            std::lock_guard lock(mutex_);
            --applying_;
        }
        service_.delivery_.release_text(utterance->bytes, utterance->epoch);
        fail(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "no thread to start speech on"));
        return Next::stop;
    }
    // The pool task reads on; this reaction only ends.
    return Next::stop;
}

TtsReactor::Next TtsReactor::start_speech(std::uint64_t epoch, const Utterance& utterance) {
    try {
        if (!service_.host_.start_speech(epoch, call_.get(), utterance)) {
            service_.delivery_.release_text(utterance.bytes, utterance.epoch);
            fail(engine_not_initialized());
            return Next::stop;
        }
    } catch (...) {
        fail(grpc::Status(grpc::StatusCode::INTERNAL, "synthesis failed"));
        return Next::stop;
    }
    return Next::read;
}

void TtsReactor::after_request(Next next) {
    // The next read starts before this request counts as done, so the call
    // cannot be finished in between.
    if (next == Next::read) start_read();
    std::unique_lock lock(mutex_);
    --applying_;
    finish_when_done(std::move(lock));
}

void TtsReactor::requests_ended() {
    // A client that cancelled gets nothing more; one that is done sending
    // gets what is queued, then `stopped`.
    if (context_->IsCancelled()) {
        service_.delivery_.close_call(*call_);
    } else {
        service_.delivery_.finish_call(*call_);
    }
}

void TtsReactor::fail(grpc::Status status) {
    {
        std::lock_guard lock(mutex_);
        if (status_.ok()) status_ = std::move(status);
    }
    service_.delivery_.close_call(*call_);
}

void TtsReactor::OnCancel() {
    taken_from_grpc(&call_);
    if (call_) service_.delivery_.close_call(*call_);
    handed_to_grpc(this);
}

void TtsReactor::OnWriteDone(bool ok) {
    taken_from_grpc(&outgoing_);
    service_.delivery_.write_done(*call_, ok);
    handed_to_grpc(this);
}

void TtsReactor::start_read() {
    handed_to_grpc(&request_);
    StartRead(&request_);
}

void TtsReactor::start_write() {
    handed_to_grpc(&outgoing_);
    StartWrite(&outgoing_);
}

void TtsReactor::finish(const grpc::Status& status) {
    handed_to_grpc(this);
    Finish(status);
}

void TtsReactor::write_event(DeliveredEvent event) {
    // This may run on the engine's callback thread, so nothing may escape.
    // A message that cannot be built (no memory) ends the call as a broken
    // write would; the write is answered at once, so the call still ends.
    try {
        outgoing_.Clear();
        switch (event.kind) {
            case DeliveredEvent::Kind::audio:
                outgoing_.mutable_audio()->set_pcm(std::move(event.pcm));
                break;
            case DeliveredEvent::Kind::index:
                outgoing_.mutable_index()->set_value(event.index);
                break;
            case DeliveredEvent::Kind::cut:
                outgoing_.mutable_cut()->set_reason(cut_reason(event.cut_reason));
                break;
        }
    } catch (...) {
        {
            std::lock_guard lock(mutex_);
            if (status_.ok())
                status_ =
                    grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "an event could not be written");
        }
        service_.delivery_.write_done(*call_, false);
        return;
    }
    start_write();
}

void TtsReactor::write_stopped() {
    {
        std::lock_guard lock(mutex_);
        stopped_written_ = true;
    }
    outgoing_.Clear();
    outgoing_.mutable_stopped()->set_dummy(true);
    start_write();
}

void TtsReactor::writing_ended() {
    const bool dropped_unread = service_.delivery_.dropped_unread(*call_);
    std::unique_lock lock(mutex_);
    writing_over_ = true;
    if (dropped_unread && status_.ok()) {
        status_ = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                               "the stream lost the engine's events to another and did not read what it "
                               "was sent; its backlog was dropped");
    }
    finish_when_done(std::move(lock));
}

void TtsReactor::finish_when_done(std::unique_lock<std::mutex> lock) {
    // The state change that may end the call and this check are one step
    // under the lock: once the lock is let go without finishing here, another
    // thread may finish the call, and gRPC may delete it, at any moment.
    if (!writing_over_ || applying_ > 0 || finished_) return;
    finished_ = true;
    grpc::Status status = status_;
    // A stream the server ended while it shuts down says so.
    if (status.ok() && !stopped_written_ && service_.shutting_down()) status = shutting_down();
    lock.unlock();
    if (!status.ok() && !context_->IsCancelled()) {
        service_.log(LogLevel::warning, "Tts from " + peer_ + " ended: " + status.error_message());
    }
    // The slot is free before the status goes out: a client that opens its
    // next stream once it has seen this one end finds it free.
    service_.release_stream_slot(this, client_);
    finish(status);
}

bool TtsReactor::hold_if_idle(std::chrono::steady_clock::time_point now,
                              std::chrono::milliseconds idle) {
    std::lock_guard lock(mutex_);
    if (finished_ || applying_ > 0 || now - last_request_ < idle) return false;
    ++applying_;
    return true;
}

void TtsReactor::end_for_idling(std::chrono::milliseconds idle) {
    fail(grpc::Status(grpc::StatusCode::UNAVAILABLE,
                      "the stream sent nothing for " + std::to_string(idle.count() / 1000) +
                          " s while another stream had the engine's events; open a new one to speak"));
    std::unique_lock lock(mutex_);
    --applying_;
    finish_when_done(std::move(lock));
}

void TtsReactor::OnDone() {
    taken_from_grpc(this);
    if (call_) {
        drop_held();
        service_.delivery_.forget_call(call_);
    }
    delete this;
}

}  // namespace eci_server
