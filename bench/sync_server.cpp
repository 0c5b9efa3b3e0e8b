// eci-bench-sync: the synchronous reference for first audio. A gRPC server on
// the synchronous API with eci-server's Init, Tts and Stop, written the plain
// way: the Tts handler's own thread reads a request, and on `synth` hands the
// text to the engine and calls eciSynthesize itself; the engine's callback
// writes each event to the stream with a blocking Write, and the handler's
// thread waits for the utterance's end before it reads the next request.
// No worker pool, no queues, no hand-off between threads but the engine's
// own. What it leaves out (a client reading slowly holds the engine, Stop
// does not wait for writes in flight, one engine instance with no check of
// callers or limits) is what the real server is built for; here it is the
// bound on first audio that those guarantees are measured against.
//
//   eci-bench-sync --port N
//
// Port 0 picks a free port. The line "listening on PORT" on standard output
// tells the caller that the server is up. The engine library comes with the
// first Init; later Inits keep the engine that is up.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench_server.h"
#include "binding/eci_api.h"
#include "binding/loader.h"
#include "binding/text_conversion.h"
#include "eci.grpc.pb.h"
#include "protocol/eci_protocol.h"
#include "support/command_line.h"

namespace {

using Stream = grpc::ServerReaderWriter<eci::TtsEvent, eci::TtsRequest>;

// Marks the end of what one synth handed over; the engine reports it after
// the client's own marks, and it is not written.
constexpr int utterance_done_mark = 0x7EFFFFFF;

class SyncService final : public eci::ECI::Service {
public:
    grpc::Status Init(grpc::ServerContext*, const eci::InitRequest* request,
                      eci::InitReply* reply) override {
        std::lock_guard speaking(utterance_mutex_);
        std::string error;
        if (handle_ == nullptr && !bring_up(request->eci_path(), error)) {
            reply->set_ok(false);
            reply->set_message(error);
            return grpc::Status::OK;
        }
        return bench::init_succeeded(reply);
    }

    grpc::Status Stop(grpc::ServerContext*, const eci::Empty*, eci::Empty*) override {
        EciHandle handle;
        {
            // The engine reports nothing more of the stopped utterance: the
            // handler waiting for its end goes on, and the callback drops
            // what still comes.
            std::lock_guard lock(state_mutex_);
            if (handle_ == nullptr) return not_initialized();
            handle = handle_;
            pending_audio_.clear();
            utterance_over_ = true;
            utterance_ended_.notify_all();
        }
        // Without the lock: eciStop may wait for a callback in progress.
        engine_.eciStop(handle);
        return grpc::Status::OK;
    }

    grpc::Status Tts(grpc::ServerContext*, Stream* stream) override {
        std::vector<eci::TtsRequest> held;  // text and marks since the last synth
        eci::TtsRequest request;
        while (stream->Read(&request)) {
            if (request.has_add_text() || request.has_insert_index()) {
                held.push_back(std::move(request));
            } else if (request.has_synth()) {
                if (!speak(stream, held)) return not_initialized();
                held.clear();
            } else if (request.has_terminate()) {
                break;
            }
        }
        return bench::end_tts_call(stream);
    }

private:
    static grpc::Status not_initialized() {
        return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                            "engine is not initialized; call Init first");
    }

    // Loads the library and makes the one instance, which writes into
    // output_buffer_ and calls back into this service. Called with
    // utterance_mutex_ held. The library stays loaded for the process's life.
    bool bring_up(const std::string& path, std::string& error) {
        platform::ModuleHandle module = nullptr;
        EntryPoints engine;
        if (!eci_server::load_engine_library(eci_server::utf8_to_wide(path), module, engine, error)) {
            return false;
        }
        const EciHandle handle = engine.eciNewEx(static_cast<int>(eci_protocol::default_language));
        if (handle == nullptr) {
            error = "eciNewEx failed";
            return false;
        }
        engine.eciSetOutputBuffer(handle, static_cast<int>(output_buffer_.size()),
                                  output_buffer_.data());
        engine.eciRegisterCallback(handle, &SyncService::callback, this);
        engine.eciSetParam(handle, 1, 1);
        std::lock_guard lock(state_mutex_);
        engine_ = engine;
        handle_ = handle;
        return true;
    }

    // One synth: on this thread, the text and marks go to the engine and
    // eciSynthesize runs; then the thread waits until the engine reported
    // the end of what was handed over, or Stop came.
    bool speak(Stream* stream, const std::vector<eci::TtsRequest>& held) {
        std::lock_guard speaking(utterance_mutex_);  // one utterance at a time
        EciHandle handle;
        {
            std::lock_guard lock(state_mutex_);
            if (handle_ == nullptr) return false;
            handle = handle_;
            stream_ = stream;
            utterance_over_ = false;
        }
        for (const eci::TtsRequest& piece : held) {
            if (piece.has_insert_index()) {
                engine_.eciInsertIndex(handle, piece.insert_index().index());
            } else {
                const std::string text =
                    eci_server::wide_to_ansi(eci_server::utf8_to_wide(piece.add_text().text()));
                engine_.eciAddText(handle, text.c_str());
            }
        }
        engine_.eciInsertIndex(handle, utterance_done_mark);
        engine_.eciSynthesize(handle);
        std::unique_lock lock(state_mutex_);
        // A callback may still be writing to the stream (Stop ended the wait
        // while it wrote): the stream must outlive that write.
        utterance_ended_.wait(lock, [this] { return utterance_over_ && writing_ == 0; });
        stream_ = nullptr;
        return true;
    }

    static int ECI_CALL callback(EciHandle, int message, int parameter, int, void* user_data) {
        try {
            return static_cast<SyncService*>(user_data)->on_engine_message(message, parameter);
        } catch (...) {
            return eci_callback_abort;  // nothing may unwind into the engine
        }
    }

    // On the engine's thread (the thread inside eciSynthesize for an engine
    // that speaks synchronously): audio is gathered into blocks of
    // audio_batch_bytes, as eci-server sends it, and written with the index
    // events in order. The writes block; the engine waits for them.
    int on_engine_message(int message, int parameter) {
        std::unique_lock lock(state_mutex_);
        if (stream_ == nullptr || utterance_over_) return eci_callback_abort;
        Stream* stream = stream_;
        std::vector<eci::TtsEvent> events;
        if (message == eci_message_waveform) {
            const int samples = std::clamp(parameter, 0, static_cast<int>(output_buffer_.size()));
            pending_audio_.append(reinterpret_cast<const char*>(output_buffer_.data()),
                                  static_cast<std::size_t>(samples) * sizeof(short));
            if (pending_audio_.size() >= eci_protocol::audio_batch_bytes) take_audio(events);
        } else if (message == eci_message_index) {
            if (parameter == utterance_done_mark) {
                utterance_over_ = true;
                utterance_ended_.notify_all();
                return eci_callback_processed;
            }
            take_audio(events);  // the audio before a mark goes first
            events.emplace_back().mutable_index()->set_value(
                parameter == eci_protocol::end_of_utterance ? eci_protocol::end_reported : parameter);
        }
        ++writing_;
        lock.unlock();
        bool written = true;
        for (const eci::TtsEvent& event : events) {
            written = stream->Write(event);
            if (!written) break;
        }
        lock.lock();
        --writing_;
        // The client went away: the engine drops the rest of the utterance,
        // its end mark included, so the handler goes on now.
        if (!written) utterance_over_ = true;
        utterance_ended_.notify_all();
        return written ? eci_callback_processed : eci_callback_abort;
    }

    void take_audio(std::vector<eci::TtsEvent>& events) {
        if (pending_audio_.empty()) return;
        events.emplace_back().mutable_audio()->set_pcm(std::move(pending_audio_));
        pending_audio_.clear();
    }

    // One synth at a time, and Init between them. Guards nothing else.
    std::mutex utterance_mutex_;
    // Guards everything below. engine_ and handle_ are set once, by the first
    // Init that succeeds, and never change after.
    std::mutex state_mutex_;
    std::condition_variable utterance_ended_;  // utterance_over_ became true, or writing_ fell
    EntryPoints engine_;
    EciHandle handle_ = nullptr;
    Stream* stream_ = nullptr;     // the stream of the utterance being spoken
    bool utterance_over_ = false;  // the engine reported its end, or Stop came
    int writing_ = 0;              // callbacks writing to stream_ without the lock
    std::string pending_audio_;    // audio not yet a whole block
    // The engine writes samples here before a waveform message; read only
    // in the callback.
    std::vector<short> output_buffer_ = std::vector<short>(eci_protocol::audio_batch_samples);
};

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    CLI::App app{"eci-bench-sync: the engine called on each Tts call's own thread, blocking writes"};
    app.add_option("--port", port, "port on 127.0.0.1; 0 picks a free one")->check(CLI::Range(0, 65535));
    if (const auto done = support::parse_command_line(app, argc, argv)) return *done;
    SyncService service;
    return bench::serve_on_loopback(service, port, "eci-bench-sync");
}
