// The unary calls of the soak, each counted, each failure reported.
#include <thread>

#include "soak.h"
#include "support/method_calls.h"

namespace soak {

bool call_stop(eci::ECI::Stub& stub) {
    grpc::ClientContext context;
    eci::Empty request, reply;
    ++report.calls;
    ++report.stops;
    const grpc::Status status = stub.Stop(&context, request, &reply);
    if (!status.ok()) report.fail("Stop: " + status.error_message());
    return status.ok();
}

bool call_init(eci::ECI::Stub& stub, const std::string& engine) {
    grpc::ClientContext context;
    eci::InitRequest request;
    request.set_eci_path(engine);
    eci::InitReply reply;
    ++report.calls;
    ++report.inits;
    // The bring-up calls, at most a path or a pointer each.
    const grpc::Status status = stub.Init(&context, request, &reply);
    if (!status.ok() || !reply.ok() || reply.sample_rate() != eci_protocol::sample_rate ||
        reply.channels() != eci_protocol::channels || reply.sample_bits() != eci_protocol::sample_bits) {
        report.fail("Init: " + status.error_message() + " " + reply.message());
        return false;
    }
    return true;
}

void call_parameter(eci::ECI::Stub& stub, std::mt19937& random) {
    grpc::ClientContext context;
    grpc::Status status;
    ++report.calls;
    // The longest of the four lines: eciSetVoiceParam(#N,0,p,v).
    const auto param = static_cast<std::uint32_t>(random() % 12);
    const auto value = static_cast<std::int32_t>(random() % 200) - 100;
    switch (random() % 4) {
        case 0:
            status = set_param(stub, &context, param, value);
            break;
        case 1:
            status = set_vparam(stub, &context, param, value, random() % 2);
            break;
        case 2: {
            eci::GetVParamRequest r;
            r.set_param(param);
            eci::GetVParamReply reply;
            status = stub.GetVParam(&context, r, &reply);
            // The test engine answers param * 7 - 3.
            if (status.ok() && reply.value() != static_cast<std::int32_t>(param * 7 - 3)) {
                report.fail("GetVParam answered " + std::to_string(reply.value()));
            }
            break;
        }
        default:
            status = copy_voice(stub, &context, param % 8);
            break;
    }
    if (!status.ok()) report.fail("parameter call: " + status.error_message());
}

// Stops whatever speaks and lets every engine instance see the closed gate:
// instances of earlier Inits end their speech at their next message, which
// comes within one message pause.
void settle(eci::ECI::Stub& stub) {
    call_stop(stub);
    std::this_thread::sleep_for(std::chrono::microseconds(message_delay_us) * 20 + 50ms);
}

}  // namespace soak
