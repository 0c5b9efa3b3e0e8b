#include "clients/cpp/eci_client.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <deque>

#include "eci.grpc.pb.h"

namespace eci_client {

namespace {

using eci_protocol::end_of_utterance;
using eci_protocol::end_reported;

// How many opening marks there are; utterance numbers wrap around in them.
constexpr std::uint64_t opening_mark_count =
    static_cast<std::uint64_t>(opening_mark_last) - opening_mark_first + 1;

int opening_mark_of(UtteranceId utterance) {
    return opening_mark_first + static_cast<int>(utterance % opening_mark_count);
}

// A mark the client may pass to the server for its caller: not one of its
// own, and not one that ends an utterance.
bool callers_mark_allowed(int value) {
    return value != end_of_utterance && value != end_reported && value < opening_mark_first;
}

Error error_of(const grpc::Status& status) {
    ErrorKind kind = ErrorKind::failed;
    if (status.error_code() == grpc::StatusCode::UNAVAILABLE) kind = ErrorKind::no_server;
    if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) kind = ErrorKind::timed_out;
    return Error{kind, static_cast<int>(status.error_code()), status.error_message()};
}

Error cut_short(std::string message) { return Error{ErrorKind::cut_short, 0, std::move(message)}; }

eci::TtsRequest text_request(const std::string& text) {
    eci::TtsRequest request;
    request.mutable_add_text()->set_text(text);
    return request;
}

eci::TtsRequest mark_request(int value) {
    eci::TtsRequest request;
    request.mutable_insert_index()->set_index(value);
    return request;
}

eci::TtsRequest synth_request() {
    eci::TtsRequest request;
    request.mutable_synth();
    return request;
}

eci::TtsRequest report_cuts_request() {
    eci::TtsRequest request;
    request.mutable_report_cuts();
    return request;
}

}  // namespace

std::vector<std::string> split_text(std::string_view text, std::size_t limit) {
    std::vector<std::string> parts;
    while (text.size() > limit) {
        // The last space or line break that keeps the part within the limit;
        // a part is cut after it, so no word is broken.
        std::size_t cut = text.find_last_of(" \t\n\r", limit - 1);
        if (cut == std::string_view::npos || cut == 0) {
            // No word boundary at all: cut between two characters.
            cut = limit;
            while (cut > 1 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
                --cut;
        } else {
            ++cut;
        }
        parts.emplace_back(text.substr(0, cut));
        text.remove_prefix(cut);
    }
    if (!text.empty()) parts.emplace_back(text);
    return parts;
}

// ---- Connection ----------------------------------------------------------------

// The channel to the server and the unary calls. After a call fails for want
// of a server, the next call makes a new channel, so that a restarted server
// is reached at once rather than after gRPC's reconnection back-off.
class Client::Connection {
public:
    explicit Connection(const Options& options) : options_(options) {}

    template <class Request, class Reply>
    using Method = grpc::Status (eci::ECI::Stub::*)(grpc::ClientContext*, const Request&, Reply*);

    // One call with the deadline `timeout` (call_timeout when not given).
    // When the server has no engine (it was restarted), the last engine that
    // init brought up is brought up again and the call made once more.
    template <class Request, class Reply>
    Result<Reply> call(Method<Request, Reply> method, const Request& request,
                       std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
        const std::chrono::milliseconds deadline = timeout.value_or(options_.call_timeout);
        Result<Reply> result = call_once(method, request, deadline);
        if (!result.ok() && result.error().grpc_code == grpc::StatusCode::FAILED_PRECONDITION &&
            restore_engine()) {
            result = call_once(method, request, deadline);
        }
        return result;
    }

    // Init, with its own deadline; a request the server accepted is kept
    // for restore_engine.
    Result<eci::InitReply> init(const eci::InitRequest& request) {
        Result<eci::InitReply> reply = call_once(&eci::ECI::Stub::Init, request, options_.init_timeout);
        if (reply.ok() && reply.value().ok()) {
            std::lock_guard lock(mutex_);
            last_init_ = request;
        }
        return reply;
    }

    // The stub of the current channel, made when there is none.
    std::shared_ptr<eci::ECI::Stub> stub() {
        std::lock_guard lock(mutex_);
        if (!stub_) {
            grpc::ChannelArguments arguments;
            // A channel of its own, not one that shares a failed connection
            // (and its back-off) with the channel it replaces.
            arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
            stub_ = eci::ECI::NewStub(grpc::CreateCustomChannel(
                options_.address, grpc::InsecureChannelCredentials(), arguments));
        }
        return stub_;
    }

    // The next call makes a new channel.
    void drop_channel() {
        std::lock_guard lock(mutex_);
        stub_.reset();
    }

private:
    template <class Request, class Reply>
    Result<Reply> call_once(Method<Request, Reply> method, const Request& request,
                            std::chrono::milliseconds timeout) {
        const std::shared_ptr<eci::ECI::Stub> stub = this->stub();
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + timeout);
        Reply reply;
        const grpc::Status status = ((*stub).*method)(&context, request, &reply);
        if (status.ok()) return reply;
        if (status.error_code() == grpc::StatusCode::UNAVAILABLE ||
            status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
            drop_channel();
        }
        return error_of(status);
    }

    // Brings the last engine up again; false when there is none or it fails.
    bool restore_engine() {
        std::optional<eci::InitRequest> last;
        {
            std::lock_guard lock(mutex_);
            last = last_init_;
        }
        if (!last) return false;
        const Result<eci::InitReply> reply =
            call_once(&eci::ECI::Stub::Init, *last, options_.init_timeout);
        return reply.ok() && reply.value().ok();
    }

    const Options& options_;
    std::mutex mutex_;                      // guards stub_ and last_init_
    std::shared_ptr<eci::ECI::Stub> stub_;  // null: the next call makes a channel
    std::optional<eci::InitRequest> last_init_;
};

// ---- Stream ---------------------------------------------------------------------

// A callback to run: what it reports and for which utterance.
struct Client::Delivery {
    enum class Kind { audio, mark, end };
    Kind kind = Kind::audio;
    UtteranceId utterance = 0;
    std::string_view pcm;  // audio: into the event being delivered
    int mark = 0;
    Result<> outcome = std::monostate{};  // end

    static Delivery audio_of(UtteranceId utterance, std::string_view pcm) {
        Delivery delivery;
        delivery.utterance = utterance;
        delivery.pcm = pcm;
        return delivery;
    }
    static Delivery mark_of(UtteranceId utterance, int mark) {
        Delivery delivery;
        delivery.kind = Kind::mark;
        delivery.utterance = utterance;
        delivery.mark = mark;
        return delivery;
    }
    static Delivery end_of(UtteranceId utterance, Result<> outcome = std::monostate{}) {
        Delivery delivery;
        delivery.kind = Kind::end;
        delivery.utterance = utterance;
        delivery.outcome = std::move(outcome);
        return delivery;
    }
};

// One Tts call. A writer thread sends report_cuts and then the queued
// requests; a reader thread, started once report_cuts was written (or could
// not be), reads the events, tells which utterance each belongs to, and runs
// the callbacks. The writer waits for requests, for the end of the call, or
// for the stream to be given up or closed, so both threads end whatever was
// written. Its fields below are guarded by the client's speech_mutex_.
class Client::Stream {
public:
    Stream(Client& client, std::shared_ptr<eci::ECI::Stub> stub)
        : client_(client), stub_(std::move(stub)) {
        // The call's metadata goes with its first request, so that opening
        // it never waits on the network.
        context_.set_initial_metadata_corked(true);
        call_ = stub_->Tts(&context_);
        writer_ = std::thread([this] { write_requests(); });
    }
    // Only once ended() (or after give_up() and join()).
    ~Stream() { join(); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Writes nothing more and cancels the call. speech_mutex_ held.
    void give_up() {
        given_up = true;
        outbox.clear();
        client_.speech_changed_.notify_all();
        context_.TryCancel();
    }
    // Writes nothing more and closes the writing side, so that the server
    // ends the call and says so (stopped); a stream that has written
    // nothing yet is given up instead. speech_mutex_ held.
    void wind_up() {
        if (!opened) {
            give_up();
            return;
        }
        closing = true;
        outbox.clear();
        client_.speech_changed_.notify_all();
    }
    // The server may still hand it the engine's events: it was opened and
    // neither its end was read nor was it cancelled.
    bool may_take_events() const { return opened && !given_up && !reading_ended; }
    // The calling thread is its reader.
    bool read_here() const { return reader_id == std::this_thread::get_id(); }
    // Waits for both threads; the call must be ending (closing, cut, failed
    // or given up).
    void join() {
        if (writer_.joinable()) writer_.join();
        if (reader_.joinable()) reader_.join();  // set by the writer, which has ended
    }
    // Still speaks for the client: nothing ended it or cut it.
    bool speaks() const { return !given_up && !closing && !cut && !writer_done && !reading_ended; }
    // It ended without a cut: the server or the connection failed.
    bool failed() const { return !cut && (writer_done || reading_ended); }

    std::deque<eci::TtsRequest> outbox;  // requests not yet written, in order
    bool closing = false;                // write what is queued, then close the writing side
    bool given_up = false;               // write nothing more; the call is cancelled
    bool opened = false;                 // report_cuts is (being) written: the server knows the call
    bool cut = false;                    // the server cut its speech: write nothing more, close
    bool writer_done = false;
    bool reading_ended = false;
    bool ended = false;         // both threads are done with the call: joining takes no time
    std::thread::id reader_id;  // the reader thread, once started
    UtteranceId speaking = 0;   // the utterance whose opening mark came last, until its end; 0: none
    // Opening marks sent and not yet come back, in order, with their utterances.
    std::deque<std::pair<int, UtteranceId>> unopened;

private:
    void write_requests();
    void read_events();
    void start_reader() {  // speech_mutex_ held
        reader_ = std::thread([this] { read_events(); });
        reader_id = reader_.get_id();
    }
    // Which callbacks an event calls for; speech_mutex_ held.
    void attribute(const eci::TtsEvent& event, std::vector<Delivery>& deliveries);
    void open_utterance(int opening_mark, std::vector<Delivery>& deliveries);
    // The server cut the stream's speech: every utterance of it not yet
    // ended is cut short, unless this client's own stop() or init() did it.
    // speech_mutex_ held.
    void take_cut(eci::Cut::Reason reason, std::vector<Delivery>& deliveries);
    // The end, with `error`, of every utterance still under way.
    void end_unfinished(const Error& error, std::vector<Delivery>& deliveries);

    Client& client_;
    const std::shared_ptr<eci::ECI::Stub> stub_;  // keeps the channel for the call's life
    grpc::ClientContext context_;
    std::unique_ptr<grpc::ClientReaderWriter<eci::TtsRequest, eci::TtsEvent>> call_;
    std::thread writer_;
    std::thread reader_;  // touched only by the writer thread, and by join() after it ended
};

void Client::Stream::write_requests() {
    std::unique_lock lock(client_.speech_mutex_);
    bool written = false;
    if (!given_up) {
        opened = true;
        lock.unlock();
        written = call_->Write(report_cuts_request());
        lock.lock();
    }
    // Started in every case, so that the call's end is read and finished.
    start_reader();
    while (written) {
        client_.speech_changed_.wait(
            lock, [&] { return given_up || reading_ended || cut || closing || !outbox.empty(); });
        if (given_up || reading_ended) break;
        if (cut || outbox.empty()) {
            // Closing, with everything written, or cut: the server answers
            // the end of the writing side with stopped.
            lock.unlock();
            call_->WritesDone();
            lock.lock();
            break;
        }
        const eci::TtsRequest request = std::move(outbox.front());
        outbox.pop_front();
        lock.unlock();
        written = call_->Write(request);
        lock.lock();
    }
    writer_done = true;
    client_.speech_changed_.notify_all();
}

void Client::Stream::read_events() {
    eci::TtsEvent event;
    std::vector<Delivery> deliveries;
    while (call_->Read(&event)) {
        deliveries.clear();
        {
            std::lock_guard lock(client_.speech_mutex_);
            attribute(event, deliveries);
        }
        client_.deliver(deliveries);
    }
    std::unique_lock lock(client_.speech_mutex_);
    reading_ended = true;
    client_.speech_changed_.notify_all();
    // The call is over, so a write in progress fails at once.
    client_.speech_changed_.wait(lock, [&] { return writer_done; });
    lock.unlock();
    const grpc::Status status = call_->Finish();
    lock.lock();
    deliveries.clear();
    end_unfinished(status.ok() ? cut_short("the server ended the speech stream before the end of the "
                                           "utterance")
                               : error_of(status),
                   deliveries);
    lock.unlock();
    client_.deliver(deliveries);
    lock.lock();
    ended = true;
}

void Client::Stream::attribute(const eci::TtsEvent& event, std::vector<Delivery>& deliveries) {
    if (event.has_cut()) {
        take_cut(event.cut().reason(), deliveries);
        return;
    }
    if (event.has_audio()) {
        if (speaking != 0) deliveries.push_back(Delivery::audio_of(speaking, event.audio().pcm()));
        return;
    }
    if (!event.has_index()) return;  // the stopped event: the stream's end follows
    const int value = event.index().value();
    if (value >= opening_mark_first) {
        open_utterance(value, deliveries);
    } else if (speaking != 0 && value == end_reported) {
        deliveries.push_back(Delivery::end_of(speaking));
        speaking = 0;
    } else if (speaking != 0) {
        deliveries.push_back(Delivery::mark_of(speaking, value));
    }
}

void Client::Stream::open_utterance(int opening_mark, std::vector<Delivery>& deliveries) {
    const auto opened = std::find_if(unopened.begin(), unopened.end(),
                                     [&](const auto& entry) { return entry.first == opening_mark; });
    if (opened == unopened.end()) return;  // not one this stream sent
    // Speech that was under way, or never began, was stopped by someone else.
    const Error stopped = cut_short("the speech was stopped before its end");
    if (speaking != 0) deliveries.push_back(Delivery::end_of(speaking, stopped));
    for (auto skipped = unopened.begin(); skipped != opened; ++skipped)
        deliveries.push_back(Delivery::end_of(skipped->second, stopped));
    speaking = opened->second;
    unopened.erase(unopened.begin(), opened + 1);
}

void Client::Stream::take_cut(eci::Cut::Reason reason, std::vector<Delivery>& deliveries) {
    cut = true;
    outbox.clear();  // the server would drop it
    client_.speech_changed_.notify_all();
    CutBy by = CutBy::another_stream;
    std::string what = "another stream";
    if (reason == eci::Cut::STOP) {
        by = CutBy::stop;
        what = "stop";
    } else if (reason == eci::Cut::INIT) {
        by = CutBy::init;
        what = "init";
    }
    const Error error{ErrorKind::cut_short, 0, std::string(cut_by_another_client) + " (" + what + ")",
                      by};
    // Utterances that this client's own stop() or init() ended are dead:
    // their ends are dropped. A cut by Init while an init() of this client
    // waits for its reply may be its own: the ends wait for that reply.
    if (reason == eci::Cut::INIT && client_.own_inits_in_flight_ > 0) {
        end_unfinished(error, client_.ends_held_for_own_init_);
        return;
    }
    end_unfinished(error, deliveries);
}

void Client::Stream::end_unfinished(const Error& error, std::vector<Delivery>& deliveries) {
    if (speaking != 0) deliveries.push_back(Delivery::end_of(speaking, error));
    for (const auto& [mark, utterance] : unopened)
        deliveries.push_back(Delivery::end_of(utterance, error));
    speaking = 0;
    unopened.clear();
}

// ---- Client ---------------------------------------------------------------------

Client::Client(Callbacks callbacks, Options options)
    : callbacks_(std::move(callbacks)),
      options_(std::move(options)),
      connection_(std::make_unique<Connection>(options_)) {}

Client::~Client() {
    std::shared_ptr<Stream> stream;
    std::vector<std::shared_ptr<Stream>> retired;
    {
        std::unique_lock lock(speech_mutex_);
        closing_ = true;
        speech_changed_.notify_all();  // callbacks waiting to run are dropped
        stream = stream_;
        if (stream) {
            // The server ends the call once the writing side is closed.
            stream->closing = true;
            speech_changed_.notify_all();
            if (!speech_changed_.wait_for(lock, options_.call_timeout,
                                          [&] { return stream->reading_ended; })) {
                stream->give_up();
            }
        }
        retired.swap(retired_streams_);
        for (const auto& old : retired)
            old->give_up();
    }
    if (stream) stream->join();
    for (const auto& old : retired)
        old->join();
}

Result<AudioFormat> Client::init(const std::string& engine_path, std::uint32_t language) {
    eci::InitRequest request;
    request.set_eci_path(engine_path);
    request.set_voice_lang_id(language);
    Result<eci::InitReply> answer = Error{};
    std::vector<Delivery> held_ends;
    {
        std::lock_guard order(order_mutex_);
        {
            std::lock_guard lock(speech_mutex_);
            ++own_inits_in_flight_;
        }
        answer = connection_->init(request);
        std::lock_guard lock(speech_mutex_);
        --own_inits_in_flight_;
        if (answer.ok() && answer.value().ok()) {
            // The engine that spoke the earlier utterances is gone, and the
            // server cut the stream.
            kill_queued_speech();
            retire_stream(Retire::wind_up);
        }
        // Ends held while this init() waited: dead when it brought an engine
        // up, else another client's Init cut them.
        if (own_inits_in_flight_ == 0) held_ends.swap(ends_held_for_own_init_);
        speech_changed_.notify_all();
    }
    deliver(held_ends);
    join_ended_streams();
    if (!answer.ok()) return answer.error();
    const eci::InitReply& reply = answer.value();
    if (!reply.ok()) return Error{ErrorKind::init_refused, 0, reply.message()};
    wait_for_dead_callbacks();
    return AudioFormat{reply.sample_rate(), reply.channels(), reply.sample_bits()};
}

Result<UtteranceId> Client::speak(std::string_view text) { return speak({Piece(std::string(text))}); }

Result<UtteranceId> Client::speak(const std::vector<Piece>& pieces) {
    std::vector<eci::TtsRequest> requests;
    for (const Piece& piece : pieces) {
        if (const auto* text = std::get_if<std::string>(&piece)) {
            for (const std::string& part : split_text(*text))
                requests.push_back(text_request(part));
            continue;
        }
        const int mark = std::get<Mark>(piece).value;
        if (!callers_mark_allowed(mark)) {
            return Error{ErrorKind::bad_argument, 0,
                         "mark " + std::to_string(mark) + " is not free for a caller's use"};
        }
        requests.push_back(mark_request(mark));
    }
    requests.push_back(mark_request(end_of_utterance));
    requests.push_back(synth_request());

    join_ended_streams();
    std::lock_guard order(order_mutex_);
    // A stream that fails or is cut between its check and the queuing is
    // replaced once. The utterance goes on whatever stream is current when
    // it is queued, which holds speech under way or is fresh.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (Result<> opened = ensure_stream(); !opened.ok()) return opened.error();
        std::lock_guard lock(speech_mutex_);
        if (closing_) break;
        if (!stream_->speaks()) continue;
        const UtteranceId utterance = next_utterance_++;
        const int opening_mark = opening_mark_of(utterance);
        stream_->unopened.emplace_back(opening_mark, utterance);
        // All of the utterance at once: the writer never sends half of it
        // before a stop() that gives the stream up.
        stream_->outbox.push_back(mark_request(opening_mark));
        stream_->outbox.insert(stream_->outbox.end(), requests.begin(), requests.end());
        speech_changed_.notify_all();
        return utterance;
    }
    return Error{ErrorKind::no_server, 0, "the speech stream could not be opened"};
}

Result<> Client::stop() {
    Result<eci::Empty> stopped = Error{};
    {
        std::lock_guard order(order_mutex_);
        {
            // The stream writes nothing more: what of it had not reached the
            // engine with its synth never does.
            std::lock_guard lock(speech_mutex_);
            kill_queued_speech();
            retire_stream(Retire::wind_up);
        }
        stopped = connection_->call(&eci::ECI::Stub::Stop, eci::Empty(), options_.stop_timeout);
    }
    join_ended_streams();
    wait_for_dead_callbacks();
    if (!stopped.ok()) return stopped.error();
    return std::monostate{};
}

Result<> Client::set_param(std::uint32_t param, int value) {
    eci::SetParamRequest request;
    request.set_param(param);
    request.set_value(value);
    const Result<eci::Empty> reply = connection_->call(&eci::ECI::Stub::SetParam, request);
    if (!reply.ok()) return reply.error();
    return std::monostate{};
}

Result<> Client::set_voice_param(std::uint32_t param, int value) {
    eci::SetVParamRequest request;
    request.set_param(param);
    request.set_value(value);
    const Result<eci::Empty> reply = connection_->call(&eci::ECI::Stub::SetVParam, request);
    if (!reply.ok()) return reply.error();
    return std::monostate{};
}

Result<int> Client::get_voice_param(std::uint32_t param) {
    eci::GetVParamRequest request;
    request.set_param(param);
    const Result<eci::GetVParamReply> reply = connection_->call(&eci::ECI::Stub::GetVParam, request);
    if (!reply.ok()) return reply.error();
    return reply.value().value();
}

Result<> Client::copy_voice(std::uint32_t variant) {
    eci::CopyVoiceRequest request;
    request.set_variant(variant);
    const Result<eci::Empty> reply = connection_->call(&eci::ECI::Stub::CopyVoice, request);
    if (!reply.ok()) return reply.error();
    return std::monostate{};
}

void Client::kill_queued_speech() { first_alive_ = next_utterance_; }

void Client::retire_stream(Retire how) {
    if (!stream_) return;
    if (how == Retire::wind_up) {
        stream_->wind_up();
    } else {
        stream_->give_up();
    }
    retired_streams_.push_back(std::move(stream_));
    stream_.reset();
}

void Client::wait_for_dead_callbacks() {
    std::unique_lock lock(speech_mutex_);
    const std::thread::id self = std::this_thread::get_id();
    speech_changed_.wait(lock, [&] {
        return !callback_running_ || callback_thread_ == self || running_utterance_ >= first_alive_;
    });
}

Result<> Client::ensure_stream() {
    bool failed = false;
    {
        std::lock_guard lock(speech_mutex_);
        if (closing_) return Error{ErrorKind::bad_argument, 0, "the client is being destroyed"};
        if (stream_ && stream_->speaks()) {
            if (speech_under_way(*stream_)) return std::monostate{};
            // Nothing of this client's is under way: a new stream takes the
            // engine's events back from any stream another client opened
            // since. Opening one does not wait on the network.
            replace_stream(std::make_shared<Stream>(*this, connection_->stub()));
            return std::monostate{};
        }
        failed = stream_ && stream_->failed();
        retire_stream(Retire::give_up);
    }
    if (failed) {
        // The stream failed, perhaps with the server: a new channel, and the
        // engine brought up again if the server has none.
        connection_->drop_channel();
        eci::GetVParamRequest probe;
        probe.set_param(eci_protocol::voice_speed);
        const Result<eci::GetVParamReply> ready = connection_->call(&eci::ECI::Stub::GetVParam, probe);
        if (!ready.ok()) return ready.error();
    }
    wait_for_wound_up_streams();
    auto fresh = std::make_shared<Stream>(*this, connection_->stub());
    std::unique_lock lock(speech_mutex_);
    if (closing_) {
        // The destructor began meanwhile: it will not close this one.
        fresh->give_up();
        lock.unlock();
        fresh->join();
        return Error{ErrorKind::bad_argument, 0, "the client is being destroyed"};
    }
    replace_stream(std::move(fresh));
    return std::monostate{};
}

void Client::wait_for_wound_up_streams() {
    std::unique_lock lock(speech_mutex_);
    const auto taking = [](const std::shared_ptr<Stream>& stream) {
        return stream->may_take_events() && !stream->read_here();
    };
    if (speech_changed_.wait_for(lock, options_.stop_timeout, [&] {
            return std::none_of(retired_streams_.begin(), retired_streams_.end(), taking);
        })) {
        return;
    }
    for (const auto& stream : retired_streams_) {
        if (taking(stream)) stream->give_up();
    }
}

void Client::replace_stream(std::shared_ptr<Stream> fresh) {
    retire_stream(Retire::give_up);
    stream_ = std::move(fresh);
}

bool Client::speech_under_way(const Stream& stream) const {
    // Utterances are queued in order: the last one is the newest.
    const UtteranceId newest = stream.unopened.empty() ? stream.speaking : stream.unopened.back().second;
    return newest != 0 && newest >= first_alive_;
}

void Client::join_ended_streams() {
    std::vector<std::shared_ptr<Stream>> ended;
    {
        std::lock_guard lock(speech_mutex_);
        const auto still_ending = std::partition(retired_streams_.begin(), retired_streams_.end(),
                                                 [](const auto& stream) { return !stream->ended; });
        ended.assign(std::make_move_iterator(still_ending),
                     std::make_move_iterator(retired_streams_.end()));
        retired_streams_.erase(still_ending, retired_streams_.end());
    }
    // Their threads have nothing left to do but return.
    for (const auto& old : ended)
        old->join();
}

void Client::deliver(const std::vector<Delivery>& deliveries) {
    for (const Delivery& delivery : deliveries) {
        std::unique_lock lock(speech_mutex_);
        const auto dropped = [&] { return closing_ || delivery.utterance < first_alive_; };
        // One that is dropped does not wait for the running callback, so
        // that a stream given up ends soon even while a callback blocks.
        speech_changed_.wait(lock, [&] { return !callback_running_ || dropped(); });
        if (dropped()) continue;
        callback_running_ = true;
        running_utterance_ = delivery.utterance;
        callback_thread_ = std::this_thread::get_id();
        lock.unlock();
        switch (delivery.kind) {
            case Delivery::Kind::audio:
                if (callbacks_.audio) callbacks_.audio(delivery.utterance, delivery.pcm);
                break;
            case Delivery::Kind::mark:
                if (callbacks_.mark) callbacks_.mark(delivery.utterance, delivery.mark);
                break;
            case Delivery::Kind::end:
                if (callbacks_.end) callbacks_.end(delivery.utterance, delivery.outcome);
                break;
        }
        lock.lock();
        callback_running_ = false;
        speech_changed_.notify_all();
    }
}

}  // namespace eci_client
