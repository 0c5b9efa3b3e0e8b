// One call of any method of eci.ECI by its name, with fixed arguments, for
// tests that try every method the same way (in the test process or from the
// eci-call-once program running as another user).
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "eci.grpc.pb.h"

// The parameter calls with their arguments, made with `context`; the reply
// carries nothing but the status.
grpc::Status set_param(eci::ECI::Stub& stub, grpc::ClientContext* context, std::uint32_t param,
                       std::int32_t value);
grpc::Status set_vparam(eci::ECI::Stub& stub, grpc::ClientContext* context, std::uint32_t param,
                        std::int32_t value, bool temporary = false);
grpc::Status copy_voice(eci::ECI::Stub& stub, grpc::ClientContext* context, std::uint32_t variant);

// Every method of the service, by name.
const std::vector<std::string>& all_method_names();

struct MethodResult {
    grpc::Status status;
    int events = 0;  // Tts: the events the stream delivered
};

// Calls `method` once: Init with `engine_path`; Tts with one utterance and
// `synth`, its writing side then closed and every event read; the others with
// fixed small arguments. A 10 s deadline bounds every call.
MethodResult call_method(eci::ECI::Stub& stub, const std::string& method,
                         const std::string& engine_path);

// What eci-call-once printed for its one call.
struct ChildCall {
    int code = -1;
    int events = -1;
    std::string message;
};

// A copy of `program` that any user can run: the build tree may lie under a
// directory that other users cannot enter (a home directory of mode 700).
// Copies are made once per program and removed when the test program ends.
std::string runnable_by_anyone(const std::string& program);

// Runs eci-call-once against `target` as user (and group) `uid` through
// setpriv, so that every socket of the client is that user's from the start;
// an empty `uid` runs it as this process's user.
ChildCall call_once_as(const std::string& uid, const std::string& target, const std::string& method,
                       const std::string& engine_path = "");
