#include "support/method_calls.h"

#include <chrono>
#include <functional>
#include <stdexcept>

namespace {

constexpr auto call_time_limit = std::chrono::seconds(10);

// `call` made once with a fresh context and the deadline.
MethodResult unary(const std::function<grpc::Status(grpc::ClientContext*)>& call) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + call_time_limit);
    return {call(&context), 0};
}

}  // namespace

grpc::Status set_param(eci::ECI::Stub& stub, grpc::ClientContext* context, std::uint32_t param,
                       std::int32_t value) {
    eci::SetParamRequest request;
    request.set_param(param);
    request.set_value(value);
    eci::Empty reply;
    return stub.SetParam(context, request, &reply);
}

grpc::Status set_vparam(eci::ECI::Stub& stub, grpc::ClientContext* context, std::uint32_t param,
                        std::int32_t value, bool temporary) {
    eci::SetVParamRequest request;
    request.set_param(param);
    request.set_value(value);
    request.set_temporary(temporary);
    eci::Empty reply;
    return stub.SetVParam(context, request, &reply);
}

grpc::Status copy_voice(eci::ECI::Stub& stub, grpc::ClientContext* context, std::uint32_t variant) {
    eci::CopyVoiceRequest request;
    request.set_variant(variant);
    eci::Empty reply;
    return stub.CopyVoice(context, request, &reply);
}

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
        eci::InitReply reply;
        return unary([&](grpc::ClientContext* c) { return stub.Init(c, request, &reply); });
    }
    if (method == "Tts") {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + call_time_limit);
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
        eci::Empty reply;
        return unary([&](grpc::ClientContext* c) { return stub.Stop(c, eci::Empty(), &reply); });
    }
    if (method == "SetParam") {
        return unary([&](grpc::ClientContext* c) { return set_param(stub, c, 1, 1); });
    }
    if (method == "SetVParam") {
        return unary([&](grpc::ClientContext* c) { return set_vparam(stub, c, 6, 80); });
    }
    if (method == "GetVParam") {
        eci::GetVParamRequest request;
        request.set_param(6);
        eci::GetVParamReply reply;
        return unary([&](grpc::ClientContext* c) { return stub.GetVParam(c, request, &reply); });
    }
    if (method == "CopyVoice") {
        return unary([&](grpc::ClientContext* c) { return copy_voice(stub, c, 1); });
    }
    throw std::invalid_argument("no method " + method);
}
