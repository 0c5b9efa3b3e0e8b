#include "service.h"

#include "engine/text_conversion.h"

namespace {

using TtsStream = grpc::ServerReaderWriter<eci::TtsEvent, eci::TtsRequest>;

grpc::Status not_initialized() {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        "engine is not initialized; call Init first");
}

}  // namespace

grpc::Status Service::Init(grpc::ServerContext* context, const eci::InitRequest* request,
                           eci::InitReply* reply) {
    if (grpc::Status refused = callers_.admit(context); !refused.ok()) return refused;
    std::string error;
    const Wide path = utf8_to_wide(request->eci_path());
    if (engine_.bring_up(path, request->voice_lang_id(), error)) {
        reply->set_ok(true);
        reply->set_message("ok");
        reply->set_sample_rate(11025);
        reply->set_channels(1);
        reply->set_sample_bits(16);
    } else {
        reply->set_ok(false);
        reply->set_message(error);
    }
    return grpc::Status::OK;
}

grpc::Status Service::Tts(grpc::ServerContext* context, TtsStream* stream) {
    if (grpc::Status refused = callers_.admit(context); !refused.ok()) return refused;
    // The sinks run on the engine's thread with the engine mutex held; each
    // turns one batch or index value into one event on this call's stream.
    engine_.set_sinks(
        [stream](const char* data, unsigned int size) {
            eci::TtsEvent event;
            event.mutable_audio()->set_pcm(data, size);
            stream->Write(event);
        },
        [stream](int value) {
            eci::TtsEvent event;
            event.mutable_index()->set_value(value);
            stream->Write(event);
        },
        stream);

    // Whatever way the call ends, its sinks are taken out before it returns,
    // so no event can reach a stream that is gone.
    struct SinkGuard {
        EciEngine& engine;
        TtsStream* stream;
        bool finished = false;
        ~SinkGuard() {
            if (!finished) engine.finish_stream(stream, [] {});
        }
    } guard{engine_, stream};

    eci::TtsRequest request;
    bool reading = true;
    while (reading && stream->Read(&request)) {
        bool engine_ready = true;
        switch (request.payload_case()) {
            case eci::TtsRequest::kAddText: {
                const std::string text = wide_to_ansi(utf8_to_wide(request.add_text().text()));
                engine_ready = engine_.with_engine([&](const EntryPoints& eci, EciHandle handle) {
                    eci.eciAddText(handle, text.c_str());
                });
                break;
            }
            case eci::TtsRequest::kInsertIndex: {
                const int index = request.insert_index().index();
                engine_ready = engine_.with_engine([&](const EntryPoints& eci, EciHandle handle) {
                    eci.eciInsertIndex(handle, index);
                });
                break;
            }
            case eci::TtsRequest::kSynth:
                engine_.activate();
                engine_ready = engine_.with_engine([](const EntryPoints& eci, EciHandle handle) {
                    eci.eciSynthesize(handle);
                });
                break;
            case eci::TtsRequest::kTerminate:
                reading = false;
                break;
            case eci::TtsRequest::PAYLOAD_NOT_SET:
                break;
        }
        if (!engine_ready) return not_initialized();
    }

    // The last event is written under the engine mutex, so it never overlaps
    // a sink's write and nothing follows it.
    guard.finished = true;
    engine_.finish_stream(stream, [stream] {
        eci::TtsEvent event;
        event.mutable_stopped()->set_dummy(true);
        stream->Write(event);
    });
    return grpc::Status::OK;
}

grpc::Status Service::SetParam(grpc::ServerContext* context, const eci::SetParamRequest* request,
                               eci::Empty*) {
    if (grpc::Status refused = callers_.admit(context); !refused.ok()) return refused;
    const bool ready = engine_.with_engine([&](const EntryPoints& eci, EciHandle handle) {
        eci.eciSetParam(handle, static_cast<int>(request->param()), request->value());
    });
    return ready ? grpc::Status::OK : not_initialized();
}

grpc::Status Service::SetVParam(grpc::ServerContext* context, const eci::SetVParamRequest* request,
                                eci::Empty*) {
    if (grpc::Status refused = callers_.admit(context); !refused.ok()) return refused;
    // `temporary` makes no difference to the engine call.
    const bool ready = engine_.with_engine([&](const EntryPoints& eci, EciHandle handle) {
        eci.eciSetVoiceParam(handle, 0, static_cast<int>(request->param()), request->value());
    });
    return ready ? grpc::Status::OK : not_initialized();
}

grpc::Status Service::GetVParam(grpc::ServerContext* context, const eci::GetVParamRequest* request,
                                eci::GetVParamReply* reply) {
    if (grpc::Status refused = callers_.admit(context); !refused.ok()) return refused;
    const bool ready = engine_.with_engine([&](const EntryPoints& eci, EciHandle handle) {
        reply->set_value(eci.eciGetVoiceParam(handle, 0, static_cast<int>(request->param())));
    });
    return ready ? grpc::Status::OK : not_initialized();
}

grpc::Status Service::CopyVoice(grpc::ServerContext* context, const eci::CopyVoiceRequest* request,
                                eci::Empty*) {
    if (grpc::Status refused = callers_.admit(context); !refused.ok()) return refused;
    const bool ready = engine_.with_engine([&](const EntryPoints& eci, EciHandle handle) {
        eci.eciCopyVoice(handle, static_cast<int>(request->variant()), 0);
    });
    return ready ? grpc::Status::OK : not_initialized();
}

grpc::Status Service::Stop(grpc::ServerContext* context, const eci::Empty*, eci::Empty*) {
    if (grpc::Status refused = callers_.admit(context); !refused.ok()) return refused;
    // The gate closes and held audio goes before the engine is told to stop,
    // so nothing of the stopped speech reaches a client after this returns.
    bool ready = engine_.with_engine([](const EntryPoints&, EciHandle) {});
    if (!ready) return not_initialized();
    engine_.deactivate();
    ready = engine_.with_engine([](const EntryPoints& eci, EciHandle handle) {
        eci.eciStop(handle);
    });
    return ready ? grpc::Status::OK : not_initialized();
}
