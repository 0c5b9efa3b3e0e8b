// The stop phase: one client speaks a long utterance, another calls Stop
// while it speaks; nothing of the stopped speech may arrive after Stop.
#include <algorithm>

#include "soak.h"

namespace soak {

void stop_phase(eci::ECI::Stub& stub, std::mt19937& random) {
    settle(stub);
    // Long enough that Stop comes well before the end.
    std::vector<Item> items;
    for (int i = 0; i < 150; ++i)
        items.push_back({true, 0}), items.push_back({false, i});
    items.push_back({false, end_of_utterance});

    Stream speaker(stub);
    send_utterance(speaker, items);
    speaker.wait_for(
        [](const auto& events) {
            return std::any_of(events.begin(), events.end(),
                               [](const auto& e) { return e.has_audio(); });
        },
        30s);
    call_stop(stub);  // from another call, while the first speaks
    const std::size_t at_stop = speaker.event_count();

    // The fence: a mark that only the next utterance has, then that utterance.
    const int fence = 100000 + static_cast<int>(random() % 1000);
    const auto next = random_utterance(random, 1 + static_cast<int>(random() % 3));
    speaker.insert_index(fence);
    send_utterance(speaker, next);
    if (!speaker.wait_for_index(fence, 30s) || !speaker.wait_for_index(-1, 30s)) {
        report.fail("stop: the utterance after Stop did not arrive: " + brief(speaker.events()));
    }
    const grpc::Status status = speaker.finish();
    const auto events = speaker.events();
    if (!status.ok()) report.fail("stop: status " + status.error_message());
    if (!well_formed_end(events, "stop")) return;

    const auto fence_at = std::find_if(events.begin(), events.end(), [fence](const auto& e) {
        return e.has_index() && e.index().value() == fence;
    });
    const std::vector<eci::TtsEvent> stopped_speech(events.begin(), fence_at);
    if (std::any_of(stopped_speech.begin(), stopped_speech.end(),
                    [](const auto& e) { return e.has_index() && e.index().value() == -1; })) {
        // The speech was over before Stop came: nothing to check this round.
        ++report.stop_rounds_late;
        return;
    }
    // After the fence: exactly the next utterance, from a clean accumulation.
    std::vector<eci::TtsEvent> after(fence_at + 1, events.end());
    const std::string expected = expected_events(next);
    if (brief(after) != expected) {
        report.fail("stop: after Stop got " + brief(after) + " instead of " + expected);
    }
    std::size_t samples = 0;
    if (!contiguous_audio(stopped_speech, samples)) report.fail("stop: stopped speech not in order");
    if (!contiguous_audio(after, samples)) report.fail("stop: speech after Stop not in order");
    // What reached the client after Stop returned was already on its way:
    // at most the one write Stop waited for and what the transport held.
    const long in_flight = static_cast<long>(stopped_speech.size()) - static_cast<long>(at_stop);
    long seen = report.max_in_flight;
    while (in_flight > seen && !report.max_in_flight.compare_exchange_weak(seen, in_flight)) {
    }
    if (in_flight > 16) {
        report.fail("stop: " + std::to_string(in_flight) + " events of the stopped speech after Stop");
    }
    ++report.stop_rounds;
}

}  // namespace soak
