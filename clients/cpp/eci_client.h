// eci_client: a client of the eci.ECI speech server for programs that play
// speech as it arrives, such as a screen reader.
//
// Utterances go out on a Tts stream of the client's; audio, marks and the
// end of each utterance reach the callbacks on a thread of the client's own,
// one callback at a time. The server hands the engine's events to the Tts
// stream opened last, which may be another client's: an utterance queued
// when none of this client's is under way goes out on a new stream, which
// takes the events back (the old one is cancelled). Utterances queued one
// behind the other share a stream. A stream that fails is replaced.
//
// Stopped speech never reaches a callback. What the connection had already
// accepted before a Stop still arrives on the stream, and nothing in an event
// says which utterance it belongs to, so the client puts a mark of its own
// (opening_mark_first + the utterance's number) before the text of every
// utterance. Events are attributed to the utterance whose opening mark came
// last; stop() and init() make every earlier utterance dead, and events of a
// dead utterance are dropped. Events of one stream are in order, so exactly
// the stopped speech is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/eci_protocol.h"

namespace eci_client {

// Every utterance gets a number of its own, from 1 up, for the client's life.
using UtteranceId = std::uint64_t;

// The marks the client keeps for itself; a caller's mark may not be one of
// them (nor 65535 or -1, which end an utterance).
inline constexpr int opening_mark_first = 0x7F000000;
inline constexpr int opening_mark_last = 0x7FFFFFFF;

enum class ErrorKind {
    no_server,     // nothing answered at the address (gRPC UNAVAILABLE)
    timed_out,     // the call's deadline passed
    init_refused,  // Init was answered, but the engine could not be brought up
    bad_argument,  // nothing was sent: the request cannot be passed on as it is
    failed,        // the server answered with another error; see grpc_code
    cut_short,     // an utterance ended without its end: another client's Stop, or a lost stream
};

struct Error {
    ErrorKind kind = ErrorKind::failed;
    int grpc_code = 0;    // the gRPC status code, 0 when there was none
    std::string message;  // the server's or gRPC's words, for people
};

// A value, or the error that took its place.
template <class T = std::monostate>
class Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    // Only when ok().
    const T& value() const { return *value_; }
    const T& operator*() const { return *value_; }
    const T* operator->() const { return &*value_; }
    // Only when not ok().
    const Error& error() const { return error_; }

private:
    std::optional<T> value_;
    Error error_;
};

// The audio format of every audio callback, as Init announced it.
struct AudioFormat {
    std::uint32_t sample_rate = 0;
    std::uint32_t channels = 0;
    std::uint32_t sample_bits = 0;
};

// A piece of an utterance: text, or a mark of the caller's that comes back
// to the mark callback when speech reaches it.
struct Mark {
    int value = 0;
};
using Piece = std::variant<std::string, Mark>;

// Called on the client's reader thread, one at a time, never for an
// utterance that this client's stop() or init() has ended. A callback may
// call any method of the client but must not destroy it, and must not throw.
struct Callbacks {
    // A block of speech: PCM in the format init() returned.
    std::function<void(UtteranceId, std::string_view pcm)> audio;
    // Speech reached a mark of the caller's.
    std::function<void(UtteranceId, int mark)> mark;
    // The utterance is over: ok when it was spoken to its end, else the error
    // that cut it short (kind cut_short, or the stream's failure).
    std::function<void(UtteranceId, const Result<>& outcome)> end;
};

struct Options {
    std::string address = eci_protocol::server_address;
    // The deadline of every unary call but Init and Stop, and how long the
    // client's destructor waits for its stream to close before it cancels it.
    std::chrono::milliseconds call_timeout = std::chrono::seconds(5);
    // Init loads an engine library, which may take longer.
    std::chrono::milliseconds init_timeout = std::chrono::seconds(15);
    // Stop's deadline, and how long stop() waits for a request half way out
    // to the server: a caller that answers its user once stop() returns may
    // want it short.
    std::chrono::milliseconds stop_timeout = std::chrono::seconds(5);
};

class Client {
public:
    explicit Client(Callbacks callbacks, Options options = {});
    // Closes the stream: waits up to call_timeout for the server to end it,
    // then cancels it. No callback runs once this has begun.
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Has the server load the engine at `engine_path` for `language`. The
    // client remembers both, and brings the engine up again with them when a
    // restarted server has none. After a successful init no callback of an
    // earlier utterance runs.
    Result<AudioFormat> init(const std::string& engine_path,
                             std::uint32_t language = eci_protocol::default_language);

    // Queues an utterance and returns at once with its number; the callbacks
    // tell how it is spoken. Fails without sending anything for a mark the
    // client keeps for itself, or when no stream can be opened.
    Result<UtteranceId> speak(const std::vector<Piece>& pieces);
    Result<UtteranceId> speak(std::string_view text);

    // Stops the speech. When it returns, no callback of an utterance queued
    // before it runs any more, nor is one running on another thread (called
    // from inside a callback, it does not wait for that callback). The local
    // part holds even when the server cannot be reached; the result is the
    // Stop call's.
    Result<> stop();

    Result<> set_param(std::uint32_t param, int value);
    Result<> set_voice_param(std::uint32_t param, int value);
    Result<int> get_voice_param(std::uint32_t param);
    Result<> copy_voice(std::uint32_t variant);

private:
    class Connection;
    class Stream;
    struct Delivery;

    // Makes every utterance queued so far dead and drops its requests not
    // yet written; waits (up to `timeout`) for a request half way out.
    void drop_queued_speech(std::chrono::milliseconds timeout);
    // Waits until no callback of a dead utterance runs on another thread.
    void wait_for_dead_callbacks();
    // A stream that is open and has not failed, made anew if need be: after
    // a failure, and when no utterance of the client is under way on it.
    Result<> ensure_stream();
    // Makes `fresh` the stream; the one it replaces is cancelled and kept
    // for joining. speech_mutex_ held.
    void replace_stream(std::shared_ptr<Stream> fresh);
    // An utterance neither ended nor dead is on the stream. speech_mutex_ held.
    bool speech_under_way(const Stream& stream) const;
    // Joins the threads of the replaced streams, unless called from inside a
    // callback (their readers may wait for the callback to return). Takes
    // no lock while it waits.
    void join_retired_streams();
    // Runs the callbacks of `deliveries` whose utterances are alive, one at a
    // time across all streams.
    void deliver(const std::vector<Delivery>& deliveries);
    bool inside_callback() const;  // speech_mutex_ held

    const Callbacks callbacks_;
    const Options options_;
    std::unique_ptr<Connection> connection_;

    // Held while a stream is replaced (with the calls that check the server
    // first), so that one replacement happens at a time. Taken before
    // speech_mutex_; nobody who holds it waits for a callback.
    std::mutex reconnect_mutex_;

    // Guards everything below and the speech state of every Stream (their
    // request queues, attribution and end flags).
    std::mutex speech_mutex_;
    std::condition_variable speech_changed_;
    UtteranceId next_utterance_ = 1;
    UtteranceId first_alive_ = 1;  // utterances below this one are dead
    bool closing_ = false;         // the destructor has begun: no callback runs
    bool callback_running_ = false;
    UtteranceId running_utterance_ = 0;  // the running callback's utterance
    std::thread::id callback_thread_;    // the thread that runs it
    std::shared_ptr<Stream> stream_;     // the open stream; null before the first speak
    std::vector<std::shared_ptr<Stream>> retired_streams_;  // replaced ones, not yet joined
};

}  // namespace eci_client
