// The gRPC service eci.ECI: one engine shared by every call of every client.
//
// Init brings an engine up (EngineHost). A Tts call reads requests on its
// handler thread and passes them to the engine; the engine's events reach the
// call through its queue (EventDelivery) and a writer thread of the call's
// own, so no engine thread ever waits on a client's stream.
#pragma once

#include <grpcpp/grpcpp.h>

#include "binding/engine_host.h"
#include "binding/event_delivery.h"
#include "eci.grpc.pb.h"
#include "service/caller_check.h"

namespace eci_server {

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

    // The engine and its event delivery, for tests that look inside.
    EngineHost& host() { return host_; }
    EventDelivery& delivery() { return delivery_; }
    // Who may call; every call is refused until a check is set here.
    CallerGate& callers() { return callers_; }

private:
    using TtsStream = grpc::ServerReaderWriter<eci::TtsEvent, eci::TtsRequest>;
    // Passes a call's requests to the engine until the client is done.
    grpc::Status read_requests(TtsStream& stream);
    // A call's writer: its queued events, then `stopped`.
    void write_events(CallQueue& call, TtsStream& stream);

    EventDelivery delivery_;  // declared first: outlives the engine, which calls into it
    EngineHost host_{delivery_};
    CallerGate callers_;
};

}  // namespace eci_server
