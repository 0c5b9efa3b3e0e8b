#include "speechd/speech.h"

#include "protocol/eci_protocol.h"

namespace sd_eci {
namespace {

// The longest text sent in one add_text: a quarter of the server's 4 MiB
// request limit, below the parts of the client's own cutting, so that the
// engine gets a long message in parts of a size it has always had.
constexpr std::size_t text_part_limit = 1 << 20;

// speech-dispatcher puts these marks between sentences; a pause ends at one.
bool is_sentence_mark(const std::string& name) { return name.rfind("__spd_", 0) == 0; }

}  // namespace

Speech::Speech(eci_client::Options options, Send send, Log log)
    : send_(std::move(send)), log_(std::move(log)) {
    eci_client::Callbacks callbacks;
    callbacks.audio = [this](eci_client::UtteranceId utterance, std::string_view pcm) {
        on_audio(utterance, pcm);
    };
    callbacks.mark = [this](eci_client::UtteranceId utterance, int number) {
        on_mark(utterance, number);
    };
    callbacks.end = [this](eci_client::UtteranceId utterance, const eci_client::Result<>& outcome) {
        on_end(utterance, outcome);
    };
    client_ = std::make_unique<eci_client::Client>(std::move(callbacks), std::move(options));
}

Speech::~Speech() = default;

bool Speech::speak(const std::vector<Piece>& pieces, eci_client::Error& error) {
    // Marks are numbered from 1 in the order they come; the number is what
    // the engine reports back.
    std::vector<eci_client::Piece> utterance;
    std::map<int, std::string> marks;
    for (const Piece& piece : pieces) {
        if (piece.kind == Piece::text) {
            for (std::string& part : split_text(piece.value, text_part_limit))
                utterance.emplace_back(std::move(part));
            continue;
        }
        const int number = static_cast<int>(marks.size()) + 1;
        if (number >= eci_protocol::end_of_utterance) continue;
        marks[number] = piece.value;
        utterance.emplace_back(eci_client::Mark{number});
    }
    {
        std::lock_guard lock(mutex_);
        announcing_ = true;
    }
    const eci_client::Result<eci_client::UtteranceId> queued = client_->speak(utterance);
    std::lock_guard lock(mutex_);
    announcing_ = false;
    announced_.notify_all();
    if (!queued.ok()) {
        error = queued.error();
        return false;
    }
    // Its events wait (is_open_message) until this is out.
    message_ = *queued;
    open_ = true;
    pause_requested_ = false;
    marks_ = std::move(marks);
    odd_byte_.clear();
    send_("200 OK SPEAKING\n701 BEGIN\n");
    return true;
}

void Speech::stop() {
    {
        std::lock_guard lock(mutex_);
        if (!open_) return;
        close("703 STOP\n");
    }
    stop_engine();
}

void Speech::pause() {
    std::lock_guard lock(mutex_);
    pause_requested_ = true;
}

void Speech::stop_engine() {
    // No event of the speech stopped comes after this, even what the server
    // had sent before it heard of the Stop.
    const eci_client::Result<> stopped = client_->stop();
    if (!stopped.ok()) log_("Stop failed: " + stopped.error().message);
}

bool Speech::is_open_message(std::unique_lock<std::mutex>& lock, eci_client::UtteranceId utterance) {
    // Only the utterance being announced waits: speak() queued it, so no
    // other call of the client's that speak() makes waits for this thread.
    announced_.wait(lock, [&] { return !announcing_ || utterance <= message_; });
    return open_ && utterance == message_;
}

void Speech::close(const char* event) {
    if (!open_) return;
    open_ = false;
    send_(event);
}

void Speech::on_audio(eci_client::UtteranceId utterance, std::string_view pcm) {
    std::unique_lock lock(mutex_);
    if (!is_open_message(lock, utterance)) return;
    std::string samples = odd_byte_ + std::string(pcm);
    odd_byte_.clear();
    if (samples.size() % 2 != 0) {
        odd_byte_ = samples.substr(samples.size() - 1);
        samples.pop_back();
    }
    if (!samples.empty()) send_(audio_event(samples));
}

void Speech::on_mark(eci_client::UtteranceId utterance, int number) {
    std::unique_lock lock(mutex_);
    if (!is_open_message(lock, utterance)) return;
    const auto mark = marks_.find(number);
    if (mark == marks_.end()) return;
    send_("700-" + mark->second + "\n700 INDEX MARK\n");
    if (!pause_requested_ || !is_sentence_mark(mark->second)) return;
    // `704 PAUSE` goes out once nothing more of the message can come, so the
    // next message is never stopped by this Stop. No other callback runs
    // meanwhile; a STOP that comes meanwhile closes the message itself.
    lock.unlock();
    stop_engine();
    lock.lock();
    close("704 PAUSE\n");
}

void Speech::on_end(eci_client::UtteranceId utterance, const eci_client::Result<>& outcome) {
    std::unique_lock lock(mutex_);
    if (!is_open_message(lock, utterance)) return;
    if (outcome.ok()) {
        close("702 END\n");
        return;
    }
    log_("speech ended early: " + outcome.error().message);
    close("703 STOP\n");
}

}  // namespace sd_eci
