// The module's speech: its client of eci-server, and the events it sends
// speech-dispatcher for the message being spoken, from `701 BEGIN` to
// exactly one closing event.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "clients/cpp/eci_client.h"
#include "speechd/message.h"

namespace sd_eci {

// Writes one whole event or reply (one or more lines) to speech-dispatcher.
using Send = std::function<void(const std::string&)>;
using Log = std::function<void(const std::string&)>;

class Speech {
public:
    // Nothing is sent to the server yet.
    Speech(eci_client::Options options, Send send, Log log);
    // Closes the client's stream; no event is sent once this has begun.
    ~Speech();
    Speech(const Speech&) = delete;
    Speech& operator=(const Speech&) = delete;

    // The client, for the calls that bring the engine up and set its voice.
    eci_client::Client& client() { return *client_; }

    // Hands `pieces` to the server as one utterance, long texts in parts the
    // server's message size limit lets through, and sends `200 OK SPEAKING`
    // and `701 BEGIN`; the message's events follow from the client's thread.
    // The previous message must have its closing event (see stop). False,
    // with the reason, when the server cannot be given the message; then
    // nothing is sent to speech-dispatcher.
    bool speak(const std::vector<Piece>& pieces, eci_client::Error& error);
    // Ends the message with `703 STOP` at once, unless it has its closing
    // event, and then stops the engine; when it returns no more of the
    // message can come from the server.
    void stop();
    // Asks for a stop at the next `__spd_` mark, answered by `704 PAUSE`.
    void pause();

private:
    // The client's callbacks, on its thread.
    void on_audio(eci_client::UtteranceId utterance, std::string_view pcm);
    void on_mark(eci_client::UtteranceId utterance, int number);
    void on_end(eci_client::UtteranceId utterance, const eci_client::Result<>& outcome);
    // Waits while speak() announces a message; then whether `utterance` is
    // the message and has no closing event yet. mutex_ held.
    bool is_open_message(std::unique_lock<std::mutex>& lock, eci_client::UtteranceId utterance);
    // Sends `event` as the message's closing event, unless it has one. mutex_ held.
    void close(const char* event);
    void stop_engine();

    const Send send_;
    const Log log_;

    // Guards everything below. Held while an event of the message is sent,
    // so that nothing follows its closing event; never held while the
    // client is called.
    std::mutex mutex_;
    std::condition_variable announced_;
    bool announcing_ = false;              // speak() queues a message whose 701 is not out yet
    eci_client::UtteranceId message_ = 0;  // the message's utterance; 0 before the first
    bool open_ = false;                    // the message has no closing event yet
    bool pause_requested_ = false;
    std::map<int, std::string> marks_;  // mark number sent to the engine -> mark name
    std::string odd_byte_;              // half a sample, completed by the next block

    // Last, so that it goes first: its callbacks use the members above.
    std::unique_ptr<eci_client::Client> client_;
};

}  // namespace sd_eci
