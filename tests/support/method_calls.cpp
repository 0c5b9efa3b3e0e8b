#include "support/method_calls.h"

#include <chrono>
#include <stdexcept>

namespace {

void set_deadline(grpc::ClientContext& context) {
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
}

template <typename Request, typename Reply, typename Call>
MethodResult unary(const Request& request, Call call) {
    grpc::ClientContext context;
    set_deadline(context);
    Reply reply;
    return {call(&context, request, &reply), 0};
}

}  // namespace

const std::vector<std::string>& all_method_names() {
    static const std::vector<std::string> names = {"Init",      "Tts",       "Stop",     "SetParam",
                                                   "SetVParam", "GetVParam", "CopyVoice"};
    return names;
}

MethodResult call_method(eci::ECI::Stub& stub, const std::string& method,
                         const std::string& engine_path) {
    if (method == "Init") {
        eci::InitRequest request;
        request.set_eci_path(engine_path);
        return unary<eci::InitRequest, eci::InitReply>(
            request, [&](auto* c, const auto& q, auto* r) { return stub.Init(c, q, r); });
    }
    if (method == "Tts") {
        grpc::ClientContext context;
        set_deadline(context);
        auto stream = stub.Tts(&context);
        eci::TtsRequest request;
        request.mutable_add_text()->set_text("Hello.");
        stream->Write(request);
        request.mutable_insert_index()->set_index(65535);
        stream->Write(request);
        request.mutable_synth();
        stream->Write(request);
        stream->WritesDone();
        MethodResult result;
        eci::TtsEvent event;
        while (stream->Read(&event))
            ++result.events;
        result.status = stream->Finish();
        return result;
    }
    if (method == "Stop") {
        return unary<eci::Empty, eci::Empty>(
            eci::Empty(), [&](auto* c, const auto& q, auto* r) { return stub.Stop(c, q, r); });
    }
    if (method == "SetParam") {
        eci::SetParamRequest request;
        request.set_param(1);
        request.set_value(1);
        return unary<eci::SetParamRequest, eci::Empty>(
            request, [&](auto* c, const auto& q, auto* r) { return stub.SetParam(c, q, r); });
    }
    if (method == "SetVParam") {
        eci::SetVParamRequest request;
        request.set_param(6);
        request.set_value(80);
        return unary<eci::SetVParamRequest, eci::Empty>(
            request, [&](auto* c, const auto& q, auto* r) { return stub.SetVParam(c, q, r); });
    }
    if (method == "GetVParam") {
        eci::GetVParamRequest request;
        request.set_param(6);
        return unary<eci::GetVParamRequest, eci::GetVParamReply>(
            request, [&](auto* c, const auto& q, auto* r) { return stub.GetVParam(c, q, r); });
    }
    if (method == "CopyVoice") {
        eci::CopyVoiceRequest request;
        request.set_variant(1);
        return unary<eci::CopyVoiceRequest, eci::Empty>(
            request, [&](auto* c, const auto& q, auto* r) { return stub.CopyVoice(c, q, r); });
    }
    throw std::invalid_argument("no method " + method);
}
