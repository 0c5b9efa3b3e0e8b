// eci-call-once: makes one call of the eci.ECI service and prints what came
// back, for tests that need a client in a process of its own (started under
// another user by `setpriv`, so that its sockets are that user's).
//   eci-call-once TARGET METHOD [ENGINE_PATH]
// prints three lines: "code N", "events N" (Tts), "message TEXT".
#include <cstdio>
#include <string>

#include "support/method_calls.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: eci-call-once TARGET METHOD [ENGINE_PATH]\n");
        return 2;
    }
    auto stub = eci::ECI::NewStub(grpc::CreateChannel(argv[1], grpc::InsecureChannelCredentials()));
    const MethodResult result = call_method(*stub, argv[2], argc == 4 ? argv[3] : "");
    std::printf("code %d\nevents %d\nmessage %s\n", static_cast<int>(result.status.error_code()),
                result.events, result.status.error_message().c_str());
    return 0;
}
