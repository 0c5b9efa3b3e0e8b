#include "service.h"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "binding/text_conversion.h"
#include "protocol/eci_protocol.h"
#include "service/tts_reactor.h"

namespace eci_server {

namespace {

// Runs `call` on the engine in use: OK, or FAILED_PRECONDITION without one.
template <class Call>
grpc::Status on_engine(EngineHost& host, Call&& call) {
    return host.with_engine(std::forward<Call>(call)) ? grpc::Status::OK : engine_not_initialized();
}

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

// Parses Init's request as gRPC parses a typed one. protobuf names no reason
// for a proto3 message that does not parse (a string field that is not
// UTF-8 goes only to its own log), so the status carries ours then.
grpc::Status parse_init_request(const grpc::ByteBuffer& bytes, eci::InitRequest& request) {
    grpc::ByteBuffer consumed(bytes);  // shares the slices: parsing empties the buffer it reads
    const grpc::Status status =
        grpc::SerializationTraits<eci::InitRequest>::Deserialize(&consumed, &request);
    if (status.ok()) return status;
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        !status.error_message().empty()
                            ? status.error_message()
                            : "the Init request does not parse: eci_path is not valid UTF-8, or the "
                              "bytes are not an eci.InitRequest");
}

}  // namespace

grpc::Status Service::admit(grpc::CallbackServerContext* context) const {
    calls_taken_.fetch_add(1, std::memory_order_relaxed);
    grpc::Status status = callers_.admit(context);
    if (!status.ok()) log(LogLevel::warning, "caller refused: " + refusal_reason(status));
    return status;
}

grpc::ServerUnaryReactor* Service::answer(grpc::CallbackServerContext* context, const char* method,
                                          grpc::Status status) const {
    if (!status.ok() && status.error_code() != grpc::StatusCode::PERMISSION_DENIED) {
        log(LogLevel::warning,
            std::string(method) + " from " + peer_name(context) + " failed: " + status.error_message());
    }
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(std::move(status));
    return reactor;
}

grpc::Status engine_not_initialized() {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        "engine is not initialized; call Init first");
}

void Service::shut_down() {
    shutting_down_ = true;
    host_.stop_speech();
    delivery_.close_all_calls();
}

bool Service::wait_for_streams_to_end(std::chrono::milliseconds timeout) const {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    while (open_streams_.load() > 0) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

Service::Service(StreamLimits limits) : limits_(limits) {
    idle_watch_ = std::thread([this] { watch_idle_streams(); });
}

Service::~Service() {
    {
        std::lock_guard lock(streams_mutex_);
        idle_watch_ends_ = true;
    }
    idle_watch_wakeup_.notify_all();
    idle_watch_.join();
}

StreamClient Service::stream_client(const grpc::CallbackServerContext* context) const {
    if (stream_client_of_) return stream_client_of_(context->peer());
    return StreamClient{context->peer(), context->peer()};
}

grpc::Status Service::take_stream_slot(TtsReactor* stream, const StreamClient& client) {
    const auto refuse = [](const std::string& why) {
        return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, why + "; end one and try again");
    };
    std::lock_guard lock(streams_mutex_);
    if (open_streams_.load() >= limits_.open) {
        return refuse("too many Tts streams are open (at most " + std::to_string(limits_.open) + ")");
    }
    std::size_t& of_process = streams_per_process_[client.process];
    std::size_t& of_connection = streams_per_connection_[client.connection];
    if (of_process >= limits_.per_process || of_connection >= limits_.per_connection) {
        grpc::Status refused =
            refuse(of_connection >= limits_.per_connection
                       ? "too many Tts streams are open on this connection (at most " +
                             std::to_string(limits_.per_connection) + ")"
                       : "this client process has too many Tts streams open (at most " +
                             std::to_string(limits_.per_process) + ")");
        // Nothing was counted: the entries made by looking are dropped again
        // (which ends the references to them).
        if (of_process == 0) streams_per_process_.erase(client.process);
        if (of_connection == 0) streams_per_connection_.erase(client.connection);
        return refused;
    }
    ++of_process;
    ++of_connection;
    open_streams_.fetch_add(1);
    streams_.insert(stream);
    newest_stream_ = stream;
    return grpc::Status::OK;
}

void Service::release_stream_slot(TtsReactor* stream, const StreamClient& client) {
    std::lock_guard lock(streams_mutex_);
    const auto count_down = [](std::map<std::string, std::size_t>& counts, const std::string& key) {
        const auto found = counts.find(key);
        if (found != counts.end() && --found->second == 0) counts.erase(found);
    };
    count_down(streams_per_process_, client.process);
    count_down(streams_per_connection_, client.connection);
    streams_.erase(stream);
    if (newest_stream_ == stream) newest_stream_ = nullptr;
    open_streams_.fetch_sub(1);
}

void Service::end_idle_streams() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<TtsReactor*> idle;
    {
        std::lock_guard lock(streams_mutex_);
        for (TtsReactor* stream : streams_) {
            // The newest stream owns the engine's events: never ended here.
            // A stream counted as applying a request cannot finish (and be
            // deleted) until it is let go below.
            if (stream != newest_stream_ && stream->hold_if_idle(now, limits_.idle)) {
                idle.push_back(stream);
            }
        }
    }
    for (TtsReactor* stream : idle) {
        stream->end_for_idling(limits_.idle);
    }
}

void Service::watch_idle_streams() {
    // A tenth of the idle time between looks (at most 10 s): a stream ends
    // at most a tenth late.
    const auto period = std::min<std::chrono::milliseconds>(limits_.idle / 10, std::chrono::seconds(10));
    std::unique_lock lock(streams_mutex_);
    while (!idle_watch_ends_) {
        idle_watch_wakeup_.wait_for(lock, period, [this] { return idle_watch_ends_; });
        if (idle_watch_ends_) return;
        lock.unlock();
        end_idle_streams();
        lock.lock();
    }
}

grpc::ServerUnaryReactor* Service::Init(grpc::CallbackServerContext* context,
                                        const grpc::ByteBuffer* request_bytes,
                                        grpc::ByteBuffer* reply_bytes) {
    if (grpc::Status refused = admit(context); !refused.ok()) return answer(context, "Init", refused);
    eci::InitRequest request;
    if (grpc::Status unparsed = parse_init_request(*request_bytes, request); !unparsed.ok())
        return answer(context, "Init", unparsed);
    // Loading a library and bringing an instance up touch files and may wait
    // for speech in progress to end: done on the pool.
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    try {
        workers_.post([this, reactor, request = std::move(request), reply_bytes] {
            try {
                eci::InitReply reply;
                std::string error;
                const Wide path = utf8_to_wide(request.eci_path());
                if (host_.bring_up(path, request.voice_lang_id(), error)) {
                    log(LogLevel::info, "engine brought up: " + request.eci_path() + ", language " +
                                            hex(request.voice_lang_id()));
                    reply.set_ok(true);
                    reply.set_message("ok");
                    reply.set_sample_rate(eci_protocol::sample_rate);
                    reply.set_channels(eci_protocol::channels);
                    reply.set_sample_bits(eci_protocol::sample_bits);
                } else {
                    log(LogLevel::warning, "Init of " + request.eci_path() + " refused: " + error);
                    reply.set_ok(false);
                    reply.set_message(error);
                }
                bool own_buffer = false;
                reactor->Finish(grpc::SerializationTraits<eci::InitReply>::Serialize(reply, reply_bytes,
                                                                                     &own_buffer));
            } catch (...) {
                reactor->Finish(grpc::Status(grpc::StatusCode::INTERNAL, "Init failed"));
            }
        });
    } catch (...) {
        reactor->Finish(
            grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "no thread to bring the engine up on"));
    }
    return reactor;
}

grpc::ServerBidiReactor<eci::TtsRequest, eci::TtsEvent>* Service::Tts(
    grpc::CallbackServerContext* context) {
    return new TtsReactor(*this, context);
}

grpc::ServerUnaryReactor* Service::SetParam(grpc::CallbackServerContext* context,
                                            const eci::SetParamRequest* request, eci::Empty*) {
    if (grpc::Status refused = admit(context); !refused.ok())
        return answer(context, "SetParam", refused);
    return answer(context, "SetParam", on_engine(host_, [&](const EntryPoints& eci, EciHandle handle) {
                      eci.eciSetParam(handle, static_cast<int>(request->param()), request->value());
                  }));
}

grpc::ServerUnaryReactor* Service::SetVParam(grpc::CallbackServerContext* context,
                                             const eci::SetVParamRequest* request, eci::Empty*) {
    if (grpc::Status refused = admit(context); !refused.ok())
        return answer(context, "SetVParam", refused);
    // `temporary` makes no difference to the engine call.
    return answer(context, "SetVParam", on_engine(host_, [&](const EntryPoints& eci, EciHandle handle) {
                      eci.eciSetVoiceParam(handle, 0, static_cast<int>(request->param()),
                                           request->value());
                  }));
}

grpc::ServerUnaryReactor* Service::GetVParam(grpc::CallbackServerContext* context,
                                             const eci::GetVParamRequest* request,
                                             eci::GetVParamReply* reply) {
    if (grpc::Status refused = admit(context); !refused.ok())
        return answer(context, "GetVParam", refused);
    return answer(
        context, "GetVParam", on_engine(host_, [&](const EntryPoints& eci, EciHandle handle) {
            reply->set_value(eci.eciGetVoiceParam(handle, 0, static_cast<int>(request->param())));
        }));
}

grpc::ServerUnaryReactor* Service::CopyVoice(grpc::CallbackServerContext* context,
                                             const eci::CopyVoiceRequest* request, eci::Empty*) {
    if (grpc::Status refused = admit(context); !refused.ok())
        return answer(context, "CopyVoice", refused);
    return answer(context, "CopyVoice", on_engine(host_, [&](const EntryPoints& eci, EciHandle handle) {
                      eci.eciCopyVoice(handle, static_cast<int>(request->variant()), 0);
                  }));
}

grpc::ServerUnaryReactor* Service::Stop(grpc::CallbackServerContext* context, const eci::Empty*,
                                        eci::Empty*) {
    if (grpc::Status refused = admit(context); !refused.ok()) return answer(context, "Stop", refused);
    // The gate closes and every event not yet written goes before the engine
    // is told to stop, so nothing of the stopped speech is handed to a stream
    // after this returns.
    EventDelivery::WritesInFlight in_flight;
    if (!host_.stop_speech(&in_flight)) return answer(context, "Stop", engine_not_initialized());
    if (in_flight.empty()) return answer(context, "Stop", grpc::Status::OK);
    // A block of the stopped speech is still on its way to a stream: the
    // reply goes once the stream took it, so a client reading its connection
    // in order has all of the stopped speech before the reply. A stream's
    // write completes on gRPC's threads, so the wait is on the pool; a
    // client that does not read its stream delays the reply by at most
    // EventDelivery::stop_write_wait.
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    try {
        workers_.post([this, reactor, in_flight = std::move(in_flight)] {
            delivery_.wait_until_written(in_flight, EventDelivery::stop_write_wait);
            reactor->Finish(grpc::Status::OK);
        });
    } catch (...) {
        reactor->Finish(grpc::Status::OK);
    }
    return reactor;
}

}  // namespace eci_server
