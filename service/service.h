// The gRPC service eci.ECI: one engine shared by every call of every client.
//
// Every method runs on gRPC's callback API: no call holds a thread while it
// waits for its client. Init brings an engine up (EngineHost) on a thread of
// the worker pool; it takes its request as raw bytes and parses it itself, so
// that a request that does not parse is answered INTERNAL rather than by
// gRPC (whose callback server answers it UNIMPLEMENTED). A Tts call is a
// TtsReactor: it applies its requests in order as they arrive, and the engine's events reach its stream
// through its queue (EventDelivery), written from the engine's own thread when nothing else is being
// written. The other methods answer at once.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "binding/engine_host.h"
#include "binding/event_delivery.h"
#include "eci.grpc.pb.h"
#include "service/caller_check.h"
#include "service/worker_pool.h"

namespace eci_server {

class TtsReactor;

enum class LogLevel { info, warning };

// FAILED_PRECONDITION: no Init has brought an engine up yet.
grpc::Status engine_not_initialized();
// Where the service reports what an administrator may want to know: one line
// per event (an engine brought up or refused, a caller refused, a limit hit,
// a call that ended with an error). Never called for ordinary speech.
using LogSink = std::function<void(LogLevel level, const std::string& line)>;

// Who a Tts stream belongs to, for the stream limits: the client process
// (or, where it is not known, the connection) and the connection.
struct StreamClient {
    std::string process;
    std::string connection;
};

// How many Tts streams may be open, and how long one may sit idle. A stream
// beyond a count is refused at once with RESOURCE_EXHAUSTED until one ends.
struct StreamLimits {
    // All clients together.
    std::size_t open = 1024;
    // One client process: a quarter of all, so that a process that opens
    // streams without end leaves three quarters to the others. A screen
    // reader uses one or two at a time.
    std::size_t per_process = 256;
    // One connection, as the server announces in its HTTP/2 settings (a
    // client that never acknowledges them is held to it here).
    std::size_t per_connection = 16;
    // A stream that has sent nothing for this long, does not own the
    // engine's events (a newer stream opened since) and is not handing text
    // to the engine is ended with UNAVAILABLE. The newest stream is never
    // ended for idling: a screen reader keeps one open, quiet, for hours.
    std::chrono::milliseconds idle = std::chrono::minutes(5);
};

// eci::ECI::CallbackService with Init taking and giving raw bytes: the other
// methods are typed, in the order the schema declares them.
using ServiceMethods = eci::ECI::WithRawCallbackMethod_Init<eci::ECI::WithCallbackMethod_Tts<
    eci::ECI::WithCallbackMethod_SetParam<eci::ECI::WithCallbackMethod_SetVParam<
        eci::ECI::WithCallbackMethod_GetVParam<eci::ECI::WithCallbackMethod_CopyVoice<
            eci::ECI::WithCallbackMethod_Stop<eci::ECI::Service>>>>>>>;

class Service final : public ServiceMethods {
public:
    // Tts streams open at once, at most, by default.
    static constexpr std::size_t default_max_open_streams = StreamLimits{}.open;
    // Threads that run Init and synthesis, at most (started as needed).
    static constexpr std::size_t max_worker_threads = 16;

    explicit Service(std::size_t max_open_streams = default_max_open_streams)
        : Service(StreamLimits{.open = max_open_streams}) {}
    explicit Service(StreamLimits limits);
    ~Service() override;

    // `request` is an eci.InitRequest as it came, `reply` gets the
    // eci.InitReply: a request that does not parse ends with INTERNAL before
    // the engine is touched.
    grpc::ServerUnaryReactor* Init(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                                   grpc::ByteBuffer* reply) override;
    grpc::ServerBidiReactor<eci::TtsRequest, eci::TtsEvent>* Tts(
        grpc::CallbackServerContext* context) override;
    grpc::ServerUnaryReactor* SetParam(grpc::CallbackServerContext* context,
                                       const eci::SetParamRequest* request, eci::Empty* reply) override;
    grpc::ServerUnaryReactor* SetVParam(grpc::CallbackServerContext* context,
                                        const eci::SetVParamRequest* request,
                                        eci::Empty* reply) override;
    grpc::ServerUnaryReactor* GetVParam(grpc::CallbackServerContext* context,
                                        const eci::GetVParamRequest* request,
                                        eci::GetVParamReply* reply) override;
    grpc::ServerUnaryReactor* CopyVoice(grpc::CallbackServerContext* context,
                                        const eci::CopyVoiceRequest* request,
                                        eci::Empty* reply) override;
    grpc::ServerUnaryReactor* Stop(grpc::CallbackServerContext* context, const eci::Empty* request,
                                   eci::Empty* reply) override;

    // Sets where the log goes (nowhere until set); before the server starts.
    void set_log(LogSink log) { log_ = std::move(log); }
    // How the log names a call's peer, from gRPC's peer text (as it stands
    // until set); before the server starts.
    using PeerName = std::function<std::string(const std::string& peer)>;
    void set_peer_name(PeerName name) { peer_name_ = std::move(name); }
    // Who a Tts stream belongs to, from gRPC's peer text (the peer text
    // itself, for process and connection alike, until set: one connection
    // per client); before the server starts.
    using StreamClientOf = std::function<StreamClient(const std::string& peer)>;
    void set_stream_client(StreamClientOf client_of) { stream_client_of_ = std::move(client_of); }
    // The server is ending: new Tts streams are refused, speech is stopped,
    // and every open stream ends with UNAVAILABLE once its write in flight
    // is done. The engine instance goes with the service.
    void shut_down();
    // Waits at most `timeout` for every Tts stream to have ended (its status
    // handed to gRPC); true when none is left.
    bool wait_for_streams_to_end(std::chrono::milliseconds timeout) const;

    // The engine and its event delivery, for tests that look inside.
    EngineHost& host() { return host_; }
    EventDelivery& delivery() { return delivery_; }
    // Who may call; every call is refused until a check is set here.
    CallerGate& callers() { return callers_; }
    std::size_t open_streams() const { return open_streams_.load(); }
    // Calls taken since the start, admitted or not; it only grows.
    std::uint64_t calls_taken() const { return calls_taken_.load(std::memory_order_relaxed); }

private:
    friend class TtsReactor;

    void log(LogLevel level, const std::string& line) const {
        if (log_) log_(level, line);
    }
    std::string peer_name(const grpc::CallbackServerContext* context) const {
        return peer_name_ ? peer_name_(context->peer()) : context->peer();
    }
    // The caller check, with a refusal logged.
    grpc::Status admit(grpc::CallbackServerContext* context) const;
    // A unary call answered on the spot, an error logged.
    grpc::ServerUnaryReactor* answer(grpc::CallbackServerContext* context, const char* method,
                                     grpc::Status status) const;
    bool shutting_down() const { return shutting_down_.load(); }

    StreamClient stream_client(const grpc::CallbackServerContext* context) const;
    // Counts a new Tts stream of `client` and makes it the newest; at a limit
    // nothing is counted and the refusal says which.
    grpc::Status take_stream_slot(TtsReactor* stream, const StreamClient& client);
    // The stream's status was handed to gRPC: its slot is free.
    void release_stream_slot(TtsReactor* stream, const StreamClient& client);
    // Ends the streams that have been idle too long (StreamLimits::idle).
    void end_idle_streams();
    // The thread that calls end_idle_streams now and then.
    void watch_idle_streams();

    EventDelivery delivery_;  // declared first: outlives the engine, which calls into it
    EngineHost host_{delivery_};
    CallerGate callers_;
    const StreamLimits limits_;
    std::atomic<std::size_t> open_streams_{0};
    // Guards the open streams and their counts per process and connection,
    // and whether the idle watch is to end.
    mutable std::mutex streams_mutex_;
    std::set<TtsReactor*> streams_;
    TtsReactor* newest_stream_ = nullptr;  // owns the engine's events while open
    std::map<std::string, std::size_t> streams_per_process_;
    std::map<std::string, std::size_t> streams_per_connection_;
    bool idle_watch_ends_ = false;
    std::condition_variable idle_watch_wakeup_;
    StreamClientOf stream_client_of_;
    std::atomic<bool> shutting_down_{false};
    mutable std::atomic<std::uint64_t> calls_taken_{0};
    LogSink log_;
    PeerName peer_name_;
    // Declared last: destroyed first, so a task still running finds the
    // engine in place.
    WorkerPool workers_{max_worker_threads};
    std::thread idle_watch_;
};

}  // namespace eci_server
