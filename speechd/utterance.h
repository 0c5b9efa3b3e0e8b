// One message being spoken: its Tts stream to the server, and the events it
// sends speech-dispatcher, from `701 BEGIN` to exactly one closing event.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "eci.grpc.pb.h"
#include "speechd/message.h"
#include "speechd/server_link.h"

namespace sd_eci {

// Writes one whole event (one or more lines) to speech-dispatcher.
using Send = std::function<void(const std::string&)>;

class Utterance {
public:
    Utterance(ServerLink& link, Send send, std::function<void(const std::string&)> log);
    // Waits for the speaking thread, which has sent its closing event by then.
    ~Utterance();
    Utterance(const Utterance&) = delete;
    Utterance& operator=(const Utterance&) = delete;

    // Hands `pieces` to the server on a new Tts call, long texts in parts
    // the server's message size limit lets through; false, with the
    // reason, when the server does not take them (then nothing is sent to
    // speech-dispatcher and the object is done with).
    bool open(const std::vector<Piece>& pieces, std::string& error);
    // Reads the speech on a thread of its own and sends its events.
    void start();
    // Stops the engine at once; the thread then sends `703 STOP` (or
    // `702 END` when speech had already ended).
    void stop();
    // Asks for a stop at the next `__spd_` mark, answered by `704 PAUSE`.
    void pause() { pause_requested_ = true; }
    // True once the closing event is sent.
    bool finished() const { return finished_; }

private:
    void speak();
    void stop_engine();

    ServerLink& link_;
    Send send_;
    std::function<void(const std::string&)> log_;
    grpc::ClientContext context_;  // the Tts call; TryCancel is safe from any thread
    std::unique_ptr<grpc::ClientReaderWriter<eci::TtsRequest, eci::TtsEvent>> stream_;
    std::map<int, std::string> marks_;  // index number sent to the engine -> mark name
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> pause_requested_{false};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

}  // namespace sd_eci
