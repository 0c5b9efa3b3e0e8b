// The gRPC service eci.ECI: one engine shared by every call of every client.
#pragma once

#include <grpcpp/grpcpp.h>

#include "eci.grpc.pb.h"
#include "engine/eci_engine.h"
#include "service/caller_check.h"

class Service final : public eci::ECI::Service {
public:
    Service() = default;
    ~Service() override = default;

    grpc::Status Init(grpc::ServerContext* context, const eci::InitRequest* request,
                      eci::InitReply* reply) override;
    grpc::Status Tts(grpc::ServerContext* context,
                     grpc::ServerReaderWriter<eci::TtsEvent, eci::TtsRequest>* stream) override;
    grpc::Status SetParam(grpc::ServerContext* context, const eci::SetParamRequest* request,
                          eci::Empty* reply) override;
    grpc::Status SetVParam(grpc::ServerContext* context, const eci::SetVParamRequest* request,
                           eci::Empty* reply) override;
    grpc::Status GetVParam(grpc::ServerContext* context, const eci::GetVParamRequest* request,
                           eci::GetVParamReply* reply) override;
    grpc::Status CopyVoice(grpc::ServerContext* context, const eci::CopyVoiceRequest* request,
                           eci::Empty* reply) override;
    grpc::Status Stop(grpc::ServerContext* context, const eci::Empty* request,
                      eci::Empty* reply) override;

    // The engine state, for tests that look inside.
    EciEngine& engine() { return engine_; }
    // Who may call; every call is refused until a check is set here.
    CallerGate& callers() { return callers_; }

private:
    EciEngine engine_;
    CallerGate callers_;
};
