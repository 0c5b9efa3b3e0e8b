// One message being spoken: its Tts stream to the server, and the events it
// sends speech-dispatcher, from `701 BEGIN` to exactly one closing event.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "eci.grpc.pb.h"
#include "speechd/message.h"

namespace sd_eci {

// Writes one whole event (one or more lines) to speech-dispatcher.
using Send = std::function<void(const std::string&)>;

class Utterance {
public:
    Utterance(eci::ECI::Stub& stub, Send send, std::function<void(const std::string&)> log);
    // Waits for the speaking thread, which has sent its closing event by then.
    ~Utterance();
    Utterance(const Utterance&) = delete;
    Utterance& operator=(const Utterance&) = delete;

    // Speaks `pieces` on a thread of its own.
    void start(std::vector<Piece> pieces);
    // Stops the engine at once; the thread then sends `703 STOP` (or
    // `702 END` when speech had already ended).
    void stop();
    // Asks for a stop at the next `__spd_` mark, answered by `704 PAUSE`.
    void pause() { pause_requested_ = true; }
    // True once the closing event is sent.
    bool finished() const { return finished_; }

private:
    void speak(std::vector<Piece> pieces);
    void stop_engine();

    eci::ECI::Stub& stub_;
    Send send_;
    std::function<void(const std::string&)> log_;
    grpc::ClientContext context_;  // the Tts call; TryCancel is safe from any thread
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> pause_requested_{false};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

}  // namespace sd_eci
