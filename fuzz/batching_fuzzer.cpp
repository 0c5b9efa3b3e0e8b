// Fuzzes the callback's batching and hand-over with arbitrary sequences of
// engine messages, new calls, gate changes and call ends.
//
// The input is read as a list of operations, one selector byte each followed
// by its arguments (a short input simply ends the list):
//   0  waveform message, count chosen by the next bytes (ordinary, full,
//      small, or any 32-bit value: oversized and negative included)
//   1  index message (the end marker, any 32-bit value, small, or -1/65536)
//   2  a message number other than waveform and index
//   3  open_call: a new call, which owns the events from now on
//   4  activate           5  deactivate
//   6  finish_call or close_call for one of the calls seen so far
//   7  waveform message of exactly the buffer's 3300 samples
//
// Before every waveform message the fuzzer writes the engine's samples into
// output_buffer as a running counter, as the test engine does. A model of
// the batching predicts every queued event and the callback's result; after
// each operation the fuzzer takes what every call's queue holds and checks
// that it is exactly the predicted events (samples in order, minus what
// deactivate dropped, each in the queue of the call that owned it; the held
// audio goes to the owner when it finishes or another call opens, and is
// dropped when it is closed), that the result
// was 1 with the gate open and 2 with it closed, and that the held audio is
// below 6600 bytes, even, and equal to the model's.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "binding/event_delivery.h"

using namespace eci_server;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "batching_fuzzer: %s\n", what);
    std::abort();
}

enum class Kind { audio, index };

struct Event {
    int stream;
    Kind kind;
    std::vector<std::uint16_t> samples;  // audio
    int value = 0;                       // index
    bool operator==(const Event&) const = default;
};

struct Stream {
    int id;
    std::shared_ptr<CallQueue> call;
};

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), end_(data + size) {}
    bool done() const { return data_ == end_; }
    std::uint8_t byte() { return data_ < end_ ? *data_++ : 0; }
    std::uint32_t word(int bytes) {
        std::uint32_t value = 0;
        for (int i = 0; i < bytes; ++i)
            value = value << 8 | byte();
        return value;
    }

private:
    const std::uint8_t* data_;
    const std::uint8_t* end_;
};

class Harness {
public:
    ~Harness() {
        for (const auto& stream : streams_)
            engine_.forget_call(stream->call);
    }

    void run(Reader& in) {
        while (!in.done()) {
            switch (in.byte() % 8) {
                case 0:
                    waveform(waveform_count(in));
                    break;
                case 1:
                    index(index_value(in));
                    break;
                case 2:
                    other_message(in);
                    break;
                case 3:
                    new_call();
                    break;
                case 4:
                    engine_.activate();
                    active_ = true;
                    break;
                case 5:
                    engine_.deactivate();
                    active_ = false;
                    pending_.clear();
                    break;
                case 6:
                    finish(in.byte());
                    break;
                case 7:
                    waveform(EventDelivery::output_buffer_samples);
                    break;
            }
            check();
        }
    }

private:
    EventDelivery engine_;
    std::vector<std::unique_ptr<Stream>> streams_;  // stable addresses: the owners

    // The model.
    bool active_ = false;
    std::vector<std::uint16_t> pending_;  // samples held back
    Stream* installed_ = nullptr;         // the call that owns the events
    std::uint16_t counter_ = 0;           // the engine's running sample counter

    std::vector<Event> observed_;  // events queued during this operation
    std::vector<Event> expected_;  // what the model says they should be
    int expected_result_ = 0;
    int result_ = 0;

    static int waveform_count(Reader& in) {
        switch (in.byte() % 4) {
            case 0:
                return static_cast<int>(in.word(2) % (EventDelivery::output_buffer_samples + 1));
            case 1:
                return static_cast<int>(in.word(1) % 16);
            case 2:
                return static_cast<int>(in.word(4));  // oversized or negative too
            default:
                return EventDelivery::output_buffer_samples - static_cast<int>(in.word(1) % 4);
        }
    }

    static int index_value(Reader& in) {
        switch (in.byte() % 4) {
            case 0:
                return EventDelivery::end_marker;
            case 1:
                return static_cast<int>(in.word(4));
            case 2:
                return static_cast<int>(in.word(1) % 8);
            default:
                return in.byte() % 2 ? -1 : 65536;
        }
    }

    // ---- Operations ---------------------------------------------------------

    void waveform(int count) {
        // The engine writes what fits into the buffer, from its start.
        const int written = std::clamp(count, 0, EventDelivery::output_buffer_samples);
        std::vector<std::uint16_t> produced;
        for (int i = 0; i < written; ++i) {
            engine_.output_buffer()[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(counter_);
            produced.push_back(counter_++);
        }
        call(eci_message_waveform, count);
        if (!active_) return;
        pending_.insert(pending_.end(), produced.begin(), produced.end());
        if (pending_.size() * 2 >= EventDelivery::batch_bytes) {
            flush_model();
            pending_.clear();
        }
    }

    void index(int value) {
        call(eci_message_index, value);
        if (!active_) return;
        int reported = value;
        if (value == EventDelivery::end_marker) {
            if (!pending_.empty()) flush_model();
            pending_.clear();
            reported = EventDelivery::end_index_value;
        }
        if (installed_ != nullptr) expected_.push_back({installed_->id, Kind::index, {}, reported});
    }

    void other_message(Reader& in) {
        int message = static_cast<int>(in.word(4));
        if (message == eci_message_waveform || message == eci_message_index) message = 1;
        call(message, static_cast<int>(in.word(4)));
    }

    void new_call() {
        // The held samples go to the owner that loses the events.
        if (!pending_.empty()) flush_model();
        pending_.clear();
        auto stream = std::make_unique<Stream>();
        stream->id = static_cast<int>(streams_.size());
        stream->call = engine_.open_call();
        installed_ = stream.get();
        streams_.push_back(std::move(stream));
    }

    void finish(std::uint8_t which) {
        if (streams_.empty()) return;
        Stream* s = streams_[which % streams_.size()].get();
        const bool closes = (which & 0x80) != 0;
        if (closes) {
            engine_.close_call(*s->call);
        } else {
            engine_.finish_call(*s->call);
        }
        if (installed_ == s) {
            // The owner's held samples are its last block, or go with it when
            // it is closed.
            if (!closes && !pending_.empty()) flush_model();
            pending_.clear();
            installed_ = nullptr;
        }
    }

    // ---- Model helpers -----------------------------------------------------

    void call(int message, int parameter) {
        result_ = engine_.handle_engine_message(message, parameter);
        expected_result_ = active_ ? eci_callback_processed : eci_callback_abort;
    }

    // The held samples go to the owner's queue.
    void flush_model() {
        if (installed_ != nullptr) expected_.push_back({installed_->id, Kind::audio, pending_, 0});
    }

    // Takes every call's queued events, in call order (one operation queues
    // for one call only, so the order within it is kept).
    void collect() {
        for (const auto& stream : streams_) {
            for (auto& event : engine_.take_queued(*stream->call)) {
                if (event.kind == DeliveredEvent::Kind::index) {
                    observed_.push_back({stream->id, Kind::index, {}, event.index});
                    continue;
                }
                if (event.pcm.size() % 2 != 0) fail("odd audio size");
                std::vector<std::uint16_t> samples(event.pcm.size() / 2);
                std::memcpy(samples.data(), event.pcm.data(), event.pcm.size());
                // Samples of one batch are consecutive values of the counter.
                for (std::size_t i = 1; i < samples.size(); ++i) {
                    if (static_cast<std::uint16_t>(samples[i - 1] + 1) != samples[i]) {
                        fail("audio batch is not consecutive samples");
                    }
                }
                observed_.push_back({stream->id, Kind::audio, std::move(samples), 0});
            }
        }
    }

    void check() {
        collect();
        if (result_ != expected_result_) fail("callback result differs from the gate");
        if (observed_ != expected_) fail("queued events differ from the model");
        const std::size_t held = engine_.pending_bytes();
        if (held >= EventDelivery::batch_bytes) fail("6600 bytes or more held between calls");
        if (held % 2 != 0) fail("odd number of bytes held");
        if (held != pending_.size() * 2) fail("held bytes differ from the model");
        if (engine_.is_active() != active_) fail("gate differs from the model");
        if (engine_.has_owner() != (installed_ != nullptr)) fail("owner differs from the model");
        observed_.clear();
        expected_.clear();
        result_ = expected_result_ = 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    Harness harness;
    harness.run(in);
    return 0;
}
