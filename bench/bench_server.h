// What eci-bench-bare and eci-bench-sync share: serving one gRPC service on
// 127.0.0.1 and telling the bench the port, the reply to an Init that
// succeeded, and the end of a Tts call.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "eci.grpc.pb.h"
#include "protocol/eci_protocol.h"

namespace bench {

// Init succeeded: ok, with the audio format eci-server announces.
inline grpc::Status init_succeeded(eci::InitReply* reply) {
    reply->set_ok(true);
    reply->set_message("ok");
    reply->set_sample_rate(eci_protocol::sample_rate);
    reply->set_channels(eci_protocol::channels);
    reply->set_sample_bits(eci_protocol::sample_bits);
    return grpc::Status::OK;
}

// A Tts call whose client sent terminate or ended its requests: `stopped`,
// then the call ends well.
inline grpc::Status end_tts_call(grpc::ServerReaderWriter<eci::TtsEvent, eci::TtsRequest>* stream) {
    eci::TtsEvent stopped;
    stopped.mutable_stopped()->set_dummy(true);
    stream->Write(stopped);
    return grpc::Status::OK;
}

// Serves `service` on 127.0.0.1:`port` (0 picks a free port) until the
// process ends. The line "listening on PORT" on standard output tells the
// bench that the server is up. Returns 1 (with a message on standard error
// naming `program`) when the port cannot be had.
inline int serve_on_loopback(grpc::Service& service, int port, const char* program) {
    grpc::ServerBuilder builder;
    int selected_port = 0;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                             &selected_port);
    builder.RegisterService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server || selected_port == 0) {
        std::fprintf(stderr, "%s: cannot listen on port %d\n", program, port);
        return 1;
    }
    std::printf("listening on %d\n", selected_port);
    std::fflush(stdout);
    server->Wait();
    return 0;
}

}  // namespace bench
