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
// Every stream asks the server first to report a cut: when another client's
// Tts, Stop or Init takes the engine's events from the stream, the server
// says so at once, every utterance of the stream not yet ended ends with
// ErrorKind::cut_short ("cut short by another client"), and the next
// speak() opens a new stream and speaks.
//
// Stopped speech never reaches a callback. What the connection had already
// accepted before a Stop still arrives on the stream, and nothing in an event
// says which utterance it belongs to, so the client puts a mark of its own
// (opening_mark_first + the utterance's number) before the text of every
// utterance. Events are attributed to the utterance whose opening mark came
// last; stop() and init() make every earlier utterance dead, and events of a
// dead utterance are dropped. Events of one stream are in order, so exactly
// the stopped speech is dropped. stop() and init() also give up the stream:
// it writes nothing more and closes its side, the server cuts it and drops
// whatever of it had not reached the engine with its synth, and the next
// utterance is spoken alone on a new stream, opened once the server has
// ended the old one (which could otherwise, opened just before, take the
// engine's events from the new one).
//
// Threads: every method may be called from any thread, at the same time as
// any other, and from inside a callback (but for the destructor). speak()
// queues all of an utterance's requests at once, either before or after a
// stop() or init() running on another thread. No method waits for a callback
// except stop() and init() (see there) and the destructor; none waits on the
// network for longer than its deadline in Options.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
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
    cut_short,  // an utterance ended without its end: another client took the engine, or a lost stream
};

// What of another client's took the engine's events from this client's
// stream, cutting its utterances short.
enum class CutBy {
    nothing,         // the utterance was not cut by another client
    another_stream,  // another Tts stream was opened
    stop,            // Stop was called
    init,            // Init brought an engine up
};

// The message of an utterance that another client cut short begins with this.
inline constexpr std::string_view cut_by_another_client = "cut short by another client";

struct Error {
    ErrorKind kind = ErrorKind::failed;
    int grpc_code = 0;    // the gRPC status code, 0 when there was none
    std::string message;  // the server's or gRPC's words, for people
    // For kind cut_short: what of another client's cut the utterance short.
    CutBy cut_by = CutBy::nothing;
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

// Called on a reader thread of the client's, one at a time, never for an
// utterance that this client's stop() or init() has ended. A callback may
// call any method of the client but must not destroy it, and must not throw.
// The first callbacks of an utterance may run before speak() has returned
// its number to the caller: a caller that looks the number up in a callback
// records it under its own lock, taken around speak() too, or waits for it.
struct Callbacks {
    // A block of speech: PCM in the format init() returned.
    std::function<void(UtteranceId, std::string_view pcm)> audio;
    // Speech reached a mark of the caller's.
    std::function<void(UtteranceId, int mark)> mark;
    // The utterance is over: ok when it was spoken to its end, else the error
    // that cut it short (kind cut_short, with cut_by set when another
    // client took the engine, or the stream's failure).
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

// The largest text speak() sends in one request: the server takes requests
// of up to 4 MiB, framing included.
inline constexpr std::size_t text_request_limit = 4 * 1024 * 1024 - 1024;

// `text` cut into parts of at most `limit` bytes (at least 4), after a space
// or line break where there is one, else between two UTF-8 characters.
std::vector<std::string> split_text(std::string_view text, std::size_t limit = text_request_limit);

class Client {
public:
    explicit Client(Callbacks callbacks, Options options = {});
    // Closes the stream: waits up to call_timeout for the server to end it,
    // then cancels it. No callback begins once this has begun; one that is
    // running is waited for. Never call it from inside a callback.
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Has the server load the engine at `engine_path` for `language`. The
    // client remembers both, and brings the engine up again with them when a
    // restarted server has none. After a successful init no callback of an
    // earlier utterance runs; like stop(), it waits for one running on
    // another thread.
    Result<AudioFormat> init(const std::string& engine_path,
                             std::uint32_t language = eci_protocol::default_language);

    // Queues an utterance and returns with its number; the callbacks tell
    // how it is spoken (and may begin before it returns). Texts longer than
    // the server takes in one request go out in several, cut at spaces (see
    // split_text), with the marks in place. Fails without sending anything
    // for a mark the client keeps for itself, or when no stream can be
    // opened. It waits on no callback; it may wait for a stop() or init()
    // running on another thread to get its reply.
    Result<UtteranceId> speak(const std::vector<Piece>& pieces);
    Result<UtteranceId> speak(std::string_view text);

    // Stops the speech, this client's and any other's. When it returns, no
    // callback of an utterance queued before it runs any more, nor is one
    // running on another thread: it waits for a callback that is running, so
    // an audio callback that blocks in a sound device delays stop() by as
    // long (flush or stop the device first, then call stop()). Called from
    // inside a callback, it does not wait for that callback. The local part
    // holds even when the server cannot be reached; the result is the Stop
    // call's.
    Result<> stop();

    Result<> set_param(std::uint32_t param, int value);
    Result<> set_voice_param(std::uint32_t param, int value);
    Result<int> get_voice_param(std::uint32_t param);
    Result<> copy_voice(std::uint32_t variant);

private:
    class Connection;
    class Stream;
    struct Delivery;

    // Makes every utterance queued so far dead. speech_mutex_ held.
    void kill_queued_speech();
    // How a stream is retired: cancelled at once, or wound up (nothing more
    // written, the writing side closed, the server's end of it awaited
    // before the next stream opens).
    enum class Retire { give_up, wind_up };
    // Retires the stream: it is kept for joining, and the next speak() opens
    // a new one. speech_mutex_ held.
    void retire_stream(Retire how);
    // Waits (up to stop_timeout) until the server has ended every wound-up
    // stream, so that none can take the engine's events from the next
    // stream; gives up those it does not end in time. order_mutex_ held.
    void wait_for_wound_up_streams();
    // Waits until no callback of a dead utterance runs on another thread.
    void wait_for_dead_callbacks();
    // A stream that is open and still speaks for this client, made anew if
    // need be: after a failure or a cut, and when no utterance of the
    // client is under way on it. order_mutex_ held.
    Result<> ensure_stream();
    // Makes `fresh` the stream; the one it replaces is retired. speech_mutex_ held.
    void replace_stream(std::shared_ptr<Stream> fresh);
    // An utterance neither ended nor dead is on the stream. speech_mutex_ held.
    bool speech_under_way(const Stream& stream) const;
    // Joins the threads of the retired streams that have ended; never waits
    // for a stream that is still ending.
    void join_ended_streams();
    // Runs the callbacks of `deliveries` whose utterances are alive, one at a
    // time across all streams.
    void deliver(const std::vector<Delivery>& deliveries);

    const Callbacks callbacks_;
    const Options options_;
    std::unique_ptr<Connection> connection_;

    // Held by speak() while it finds a stream and queues its utterance, and
    // by stop() and init() around their calls, so that an utterance is
    // queued wholly before or wholly after them. Taken before speech_mutex_;
    // nobody who holds it waits for a callback.
    std::mutex order_mutex_;

    // Guards everything below and the speech state of every Stream (their
    // request queues, attribution and end flags).
    std::mutex speech_mutex_;
    std::condition_variable speech_changed_;
    UtteranceId next_utterance_ = 1;
    UtteranceId first_alive_ = 1;  // utterances below this one are dead
    bool closing_ = false;         // the destructor has begun: no callback runs
    int own_inits_in_flight_ = 0;  // init() calls waiting for their reply
    // Ends of utterances cut by an Init while init() calls waited: the last
    // of them drops them (it brought an engine up) or delivers them.
    std::vector<Delivery> ends_held_for_own_init_;
    bool callback_running_ = false;
    UtteranceId running_utterance_ = 0;  // the running callback's utterance
    std::thread::id callback_thread_;    // the thread that runs it
    std::shared_ptr<Stream> stream_;     // the open stream; null before the first speak and after stop
    std::vector<std::shared_ptr<Stream>> retired_streams_;  // given up, not yet joined
};

}  // namespace eci_client
