// The checks of a stream's events, and the utterances the phases speak.
#include <algorithm>

#include "soak.h"

namespace soak {

// Judges what a Tts stream delivered and builds the utterances that are spoken. A phase draws
// items from random_utterance, sends them with send_utterance, and gives the same items to
// expected_events, which works out what the server's batching should make of them. Both sides are
// turned into text by brief and compared as strings, so block sizes and mark values are compared
// there, while contiguous_audio checks the sample values. Failures go to the one shared report,
// which the chaos threads also write to.
Report report;

// One line per event, for messages: "a6600", "i-1", "s".
std::string brief(const std::vector<eci::TtsEvent>& events) {
    std::string text;
    for (const auto& e : events) {
        if (!text.empty()) text += ' ';
        if (e.has_audio()) {
            text += 'a';
            text += std::to_string(e.audio().pcm().size());
        } else if (e.has_index()) {
            text += 'i';
            text += std::to_string(e.index().value());
        } else if (e.has_stopped()) {
            text += 's';
        } else {
            text += '?';
        }
        // Checked after each append, so the text can run a little past 400 before it is cut.
        if (text.size() > 400) return text + " ...";
    }
    return text;
}

// Exactly one stopped event (dummy true), the last one; every event has one
// member set; every audio block has a whole number of samples.
bool well_formed_end(const std::vector<eci::TtsEvent>& events, const char* where) {
    int stopped = 0;
    for (const auto& e : events) {
        if (e.event_case() == eci::TtsEvent::EVENT_NOT_SET || e.has_vparams()) {
            report.fail(std::string(where) + ": event with no member or vparams");
            return false;
        }
        // Zero is even, so an empty block needs its own test.
        if (e.has_audio() && (e.audio().pcm().empty() || e.audio().pcm().size() % 2 != 0)) {
            report.fail(std::string(where) + ": audio block of odd or zero size");
            return false;
        }
        if (e.has_stopped()) {
            ++stopped;
            if (!e.stopped().dummy()) report.fail(std::string(where) + ": stopped with dummy false");
        }
    }
    // The order matters: back() may not be called on an empty vector.
    if (stopped != 1 || events.empty() || !events.back().has_stopped()) {
        report.fail(std::string(where) +
                    ": not exactly one stopped as the last event: " + brief(events));
        return false;
    }
    return true;
}

// Little-endian: bytes 0x34 0x12 give 0x1234. The unsigned char casts keep a byte of 0x80 or more
// from sign-extending over the other half.
static std::uint16_t sample(const std::string& pcm, std::size_t i) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(pcm[2 * i]) |
                                      static_cast<unsigned char>(pcm[2 * i + 1]) << 8);
}

// The audio of these events joined; false when consecutive samples do not
// differ by one (mod 65536).
bool contiguous_audio(const std::vector<eci::TtsEvent>& events, std::size_t& samples) {
    // Joined first, so that a gap between two blocks shows as well as one inside a block.
    std::string pcm;
    for (const auto& e : events) {
        if (e.has_audio()) pcm += e.audio().pcm();
    }
    samples = pcm.size() / 2;
    for (std::size_t i = 1; i < samples; ++i) {
        // The sum is an int, so it is cut back to 16 bits: 65535 + 1 must match 0.
        if (static_cast<std::uint16_t>(sample(pcm, i - 1) + 1) != sample(pcm, i)) return false;
    }
    return true;
}

std::string expected_events(const std::vector<Item>& items) {
    std::vector<eci::TtsEvent> events;
    std::size_t held = 0;  // bytes
    for (const auto& item : items) {
        if (item.is_text) {
            for (int s : waveform_sizes) {
                held += static_cast<std::size_t>(s) * 2;
                // Tested after a whole waveform is added, so a block is never split and may exceed
                // the batch size.
                if (held >= eci_protocol::audio_batch_bytes) {
                    eci::TtsEvent e;
                    // Zeros will do, since brief shows only the size.
                    e.mutable_audio()->set_pcm(std::string(held, '\0'));
                    events.push_back(e);
                    held = 0;
                }
            }
        } else {
            int value = item.mark;
            // Only the end marker flushes held audio. Another mark goes out at once, ahead of the
            // audio still held from texts before it.
            if (value == end_of_utterance) {
                if (held > 0) {
                    eci::TtsEvent e;
                    e.mutable_audio()->set_pcm(std::string(held, '\0'));
                    events.push_back(e);
                    held = 0;
                }
                value = eci_protocol::end_reported;
            }
            eci::TtsEvent e;
            e.mutable_index()->set_value(value);
            events.push_back(e);
        }
    }
    eci::TtsEvent stopped;
    stopped.mutable_stopped()->set_dummy(true);
    events.push_back(stopped);
    return brief(events);
}

std::vector<Item> random_utterance(std::mt19937& random, int texts) {
    std::vector<Item> items;
    // Stays below the stop phase's fence marks, which start at 100000, so a search for the fence
    // cannot hit one of these.
    std::uniform_int_distribution<int> mark_value(0, 60000);
    for (int i = 0; i < texts; ++i) {
        items.push_back({true, 0});
        if (random() % 2) items.push_back({false, mark_value(random)});
    }
    items.push_back({false, end_of_utterance});
    return items;
}

void send_utterance(Stream& stream, const std::vector<Item>& items) {
    for (const auto& item : items) {
        if (item.is_text) stream.add_text("soak words");
        else stream.insert_index(item.mark);
    }
    stream.synth();
}

}  // namespace soak
