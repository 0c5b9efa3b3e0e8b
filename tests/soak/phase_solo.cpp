// The solo phase: one client speaks alone; its events must be exactly what
// the batching gives for the engine's waveform sizes.
#include "soak.h"

namespace soak {

void solo_phase(eci::ECI::Stub& stub, std::mt19937& random) {
    settle(stub);
    const auto items = random_utterance(random, 1 + static_cast<int>(random() % 6));
    Stream stream(stub);
    send_utterance(stream, items);
    if (!stream.wait_for_index(-1, 30s)) report.fail("solo: the utterance did not end");
    const grpc::Status status = stream.finish();
    const auto events = stream.events();
    if (!status.ok()) report.fail("solo: status " + status.error_message());
    if (!well_formed_end(events, "solo")) return;
    const std::string expected = expected_events(items);
    if (brief(events) != expected) {
        report.fail("solo: events " + brief(events) + " instead of " + expected);
    }
    std::size_t samples = 0;
    if (!contiguous_audio(events, samples))
        report.fail("solo: audio is not the engine's samples in order");
    ++report.solo_rounds;
}

}  // namespace soak
