#include "service.h"

#include <thread>

#include "binding/text_conversion.h"
#include "protocol/eci_protocol.h"

namespace eci_server {

namespace {

grpc::Status not_initialized() {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        "engine is not initialized; call Init first");
}

grpc::Status too_much_text() {
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        "more than 16 MiB of text waits to be spoken; send synth or call Stop");
}

}  // namespace

grpc::Status Service::Init(grpc::ServerContext* context, const eci::InitRequest* request,
                           eci::InitReply* reply) {
    if (grpc::Status refused = callers_.admit(context); !refused.ok()) return refused;
    std::string error;
    const Wide path = utf8_to_wide(request->eci_path());
    if (host_.bring_up(path, request->voice_lang_id(), error)) {
        reply->set_ok(true);
        reply->set_message("ok");
        reply->set_sample_rate(eci_protocol::sample_rate);
        reply->set_channels(eci_protocol::channels);
        reply->set_sample_bits(eci_protocol::sample_bits);
    } else {
        reply->set_ok(false);
        reply->set_message(error);
    }
    return grpc::Status::OK;
}

grpc::Status Service::Tts(grpc::ServerContext* context, TtsStream* stream) {
    if (grpc::Status refused = callers_.admit(context); !refused.ok()) return refused;
    // From now on the engine's events are queued for this call; its writer
    // writes them, in order, and `stopped` last.
    const std::shared_ptr<CallQueue> call = delivery_.open_call();
    std::thread writer([this, &call, stream] { write_events(*call, *stream); });

    // However the call ends, its writer has ended and its queue is gone
    // before the call returns.
    struct CallEnd {
        EventDelivery& delivery;
        const std::shared_ptr<CallQueue>& call;
        std::thread& writer;
        ~CallEnd() {
            delivery.close_call(*call);  // a call that finished has nothing left to close
            if (writer.joinable()) writer.join();
            delivery.forget_call(call);
        }
    } call_end{delivery_, call, writer};

    const grpc::Status status = read_requests(*stream);
    if (status.ok() && !context->IsCancelled()) {
        delivery_.finish_call(*call);
        writer.join();
    }
    return status;
}

grpc::Status Service::read_requests(TtsStream& stream) {
    eci::TtsRequest request;
    while (stream.Read(&request)) {
        bool engine_ready = true;
        switch (request.payload_case()) {
            case eci::TtsRequest::kAddText: {
                const std::string text = wide_to_ansi(utf8_to_wide(request.add_text().text()));
                if (!host_.reserve_unspoken_text(text.size())) return too_much_text();
                engine_ready = host_.with_engine([&](const EntryPoints& eci, EciHandle handle) {
                    eci.eciAddText(handle, text.c_str());
                });
                break;
            }
            case eci::TtsRequest::kInsertIndex: {
                const int index = request.insert_index().index();
                engine_ready = host_.with_engine([&](const EntryPoints& eci, EciHandle handle) {
                    eci.eciInsertIndex(handle, index);
                });
                break;
            }
            case eci::TtsRequest::kSynth:
                host_.clear_unspoken_text();
                delivery_.activate();
                engine_ready = host_.with_engine(
                    [](const EntryPoints& eci, EciHandle handle) { eci.eciSynthesize(handle); });
                break;
            case eci::TtsRequest::kTerminate:
                return grpc::Status::OK;
            case eci::TtsRequest::PAYLOAD_NOT_SET:
                break;
        }
        if (!engine_ready) return not_initialized();
    }
    return grpc::Status::OK;
}

void Service::write_events(CallQueue& call, TtsStream& stream) {
    try {
        DeliveredEvent event;
        for (;;) {
            const NextStep step = delivery_.next_step(call, event);
            if (step == NextStep::end) return;
            eci::TtsEvent message;
            if (step == NextStep::write_stopped) {
                message.mutable_stopped()->set_dummy(true);
            } else if (event.kind == DeliveredEvent::Kind::audio) {
                message.mutable_audio()->set_pcm(std::move(event.pcm));
            } else {
                message.mutable_index()->set_value(event.index);
            }
            // The only place a stream is written; no lock is held here.
            if (!stream.Write(message) || step == NextStep::write_stopped) break;
        }
    } catch (...) {
        // An event that cannot be built ends the call's writing; the call
        // itself ends when its client does.
    }
    delivery_.close_call(call);
}

grpc::Status Service::SetParam(grpc::ServerContext* context, const eci::SetParamRequest* request,
                               eci::Empty*) {
    if (grpc::Status refused = callers_.admit(context); !refused.ok()) return refused;
    const bool ready = host_.with_engine([&](const EntryPoints& eci, EciHandle handle) {
        eci.eciSetParam(handle, static_cast<int>(request->param()), request->value());
    });
    return ready ? grpc::Status::OK : not_initialized();
}

grpc::Status Service::SetVParam(grpc::ServerContext* context, const eci::SetVParamRequest* request,
                                eci::Empty*) {
    if (grpc::Status refused = callers_.admit(context); !refused.ok()) return refused;
    // `temporary` makes no difference to the engine call.
    const bool ready = host_.with_engine([&](const EntryPoints& eci, EciHandle handle) {
        eci.eciSetVoiceParam(handle, 0, static_cast<int>(request->param()), request->value());
    });
    return ready ? grpc::Status::OK : not_initialized();
}

grpc::Status Service::GetVParam(grpc::ServerContext* context, const eci::GetVParamRequest* request,
                                eci::GetVParamReply* reply) {
    if (grpc::Status refused = callers_.admit(context); !refused.ok()) return refused;
    const bool ready = host_.with_engine([&](const EntryPoints& eci, EciHandle handle) {
        reply->set_value(eci.eciGetVoiceParam(handle, 0, static_cast<int>(request->param())));
    });
    return ready ? grpc::Status::OK : not_initialized();
}

grpc::Status Service::CopyVoice(grpc::ServerContext* context, const eci::CopyVoiceRequest* request,
                                eci::Empty*) {
    if (grpc::Status refused = callers_.admit(context); !refused.ok()) return refused;
    const bool ready = host_.with_engine([&](const EntryPoints& eci, EciHandle handle) {
        eci.eciCopyVoice(handle, static_cast<int>(request->variant()), 0);
    });
    return ready ? grpc::Status::OK : not_initialized();
}

grpc::Status Service::Stop(grpc::ServerContext* context, const eci::Empty*, eci::Empty*) {
    if (grpc::Status refused = callers_.admit(context); !refused.ok()) return refused;
    // The gate closes and every event not yet written goes before the engine
    // is told to stop, so nothing of the stopped speech is handed to a stream
    // after this returns. None of it waits on a client.
    bool ready = host_.with_engine([](const EntryPoints&, EciHandle) {});
    if (!ready) return not_initialized();
    delivery_.deactivate();
    host_.clear_unspoken_text();
    ready = host_.with_engine([](const EntryPoints& eci, EciHandle handle) { eci.eciStop(handle); });
    return ready ? grpc::Status::OK : not_initialized();
}

}  // namespace eci_server
