// One client's Tts call: requests go out from the caller's thread, events are
// collected by a reader thread of the call's own, with the time each arrived.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eci.grpc.pb.h"

namespace support {

class TtsCall {
public:
    using Clock = std::chrono::steady_clock;
    using Events = std::vector<eci::TtsEvent>;
    // Called on the reader thread for each event as it arrives, before it is
    // kept; a slow observer slows the reading (a client that paces its reads).
    using Observer = std::function<void(const eci::TtsEvent&)>;

    explicit TtsCall(eci::ECI::Stub& stub, Observer observer = nullptr);
    // Cancels the call if it was not finished, and joins the reader.
    ~TtsCall();
    TtsCall(const TtsCall&) = delete;
    TtsCall& operator=(const TtsCall&) = delete;

    bool add_text(const std::string& text);
    bool insert_index(int index);
    bool synth();
    bool terminate();
    bool report_cuts();
    // A whole utterance: the text, the end marker 65535, synth.
    bool speak(const std::string& text);
    bool send(const eci::TtsRequest& request);
    void close_writes();
    void cancel() { context_.TryCancel(); }
    // Closes the writing side, waits for the events to end and returns the
    // call's status.
    grpc::Status finish();

    // Waits until `ready(events)` holds; false on timeout or when the call
    // ended without it.
    bool wait_for(const std::function<bool(const Events&)>& ready,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool wait_for_index(int value, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    Events events();
    std::size_t event_count();
    // When each event arrived, in the order of events().
    std::vector<Clock::time_point> arrival_times();
    // All audio bytes received so far, joined.
    std::string audio();

private:
    grpc::ClientContext context_;
    std::unique_ptr<grpc::ClientReaderWriter<eci::TtsRequest, eci::TtsEvent>> stream_;
    Observer observer_;
    std::mutex mutex_;  // guards events_, arrivals_ and reading_done_
    std::condition_variable changed_;
    Events events_;
    std::vector<Clock::time_point> arrivals_;
    bool reading_done_ = false;
    bool writes_closed_ = false;  // touched only by the writing thread
    std::thread reader_;
};

}  // namespace support
