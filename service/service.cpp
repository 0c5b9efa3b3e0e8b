#include "service.h"

#include <cstdio>
#include <thread>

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

bool Service::take_stream_slot() {
    std::size_t open = open_streams_.load();
    do {
        if (open >= max_open_streams_) return false;
    } while (!open_streams_.compare_exchange_weak(open, open + 1));
    return true;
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
    // after this returns. None of it waits on a client.
    return answer(context, "Stop", host_.stop_speech() ? grpc::Status::OK : engine_not_initialized());
}

}  // namespace eci_server
