#include "speechd/utterance.h"

#include "protocol/eci_protocol.h"

namespace sd_eci {
namespace {

// The longest text sent in one add_text: well under gRPC's 4 MiB limit on
// a message, which would refuse the whole call.
constexpr std::size_t text_part_limit = 1 << 20;

// speech-dispatcher puts these marks between sentences; a pause ends at one.
bool is_sentence_mark(const std::string& name) { return name.rfind("__spd_", 0) == 0; }

}  // namespace

Utterance::Utterance(ServerLink& link, Send send, std::function<void(const std::string&)> log)
    : link_(link), send_(std::move(send)), log_(std::move(log)) {}

Utterance::~Utterance() {
    if (thread_.joinable()) thread_.join();
}

void Utterance::start() {
    thread_ = std::thread([this] { speak(); });
}

void Utterance::stop_engine() {
    // The call is cancelled first, so the closing event does not wait for
    // the engine to come to a stop; the Stop call then returns once no more
    // of this speech can come from the server.
    context_.TryCancel();
    const grpc::Status status = link_.stop();
    if (!status.ok()) log_("Stop failed: " + status.error_message());
}

void Utterance::stop() {
    if (finished_) return;
    stop_requested_ = true;
    stop_engine();
}

bool Utterance::open(const std::vector<Piece>& pieces, std::string& error) {
    // Marks are numbered from 1 in the order they come; the number is what
    // the engine reports back.
    stream_ = link_.open_speech(context_);
    bool written = true;
    auto write = [&](const eci::TtsRequest& request) { written = written && stream_->Write(request); };
    for (const Piece& piece : pieces) {
        eci::TtsRequest request;
        if (piece.kind == Piece::text) {
            for (std::string& part : split_text(piece.value, text_part_limit)) {
                request.mutable_add_text()->set_text(std::move(part));
                write(request);
            }
            continue;
        }
        const int number = static_cast<int>(marks_.size()) + 1;
        if (number >= eci_protocol::end_of_utterance) continue;
        marks_[number] = piece.value;
        request.mutable_insert_index()->set_index(number);
        write(request);
    }
    eci::TtsRequest request;
    request.mutable_insert_index()->set_index(eci_protocol::end_of_utterance);
    write(request);
    request.mutable_synth();
    write(request);
    if (written) return true;
    const grpc::Status status = stream_->Finish();
    error = "the server did not take the message: " + status.error_message();
    finished_ = true;
    return false;
}

void Utterance::speak() {
    send_("701 BEGIN\n");
    enum { running, ended, paused } outcome = running;
    std::string odd_byte;  // half a sample, completed by the next block
    eci::TtsEvent event;
    while (outcome == running && stream_->Read(&event)) {
        if (stop_requested_) break;
        if (event.has_audio()) {
            std::string pcm = odd_byte + event.audio().pcm();
            odd_byte.clear();
            if (pcm.size() % 2 != 0) {
                odd_byte = pcm.substr(pcm.size() - 1);
                pcm.pop_back();
            }
            if (!pcm.empty()) send_(audio_event(pcm));
        } else if (event.has_index()) {
            const int value = event.index().value();
            if (value == eci_protocol::end_reported) {
                outcome = ended;
                break;
            }
            const auto mark = marks_.find(value);
            if (mark == marks_.end()) continue;
            send_("700-" + mark->second + "\n700 INDEX MARK\n");
            if (pause_requested_ && is_sentence_mark(mark->second)) outcome = paused;
        } else if (event.has_stopped()) {
            break;
        }
    }
    if (outcome == ended) {
        stream_->WritesDone();
        while (stream_->Read(&event)) {
        }
    } else if (outcome == paused || !stop_requested_) {
        stop_engine();
    }
    const grpc::Status status = stream_->Finish();
    if (outcome == running && !stop_requested_) {
        log_("speech ended early: " +
             (status.ok() ? std::string("the server closed the call") : status.error_message()));
    }
    // Exactly one closing event, and nothing after it.
    finished_ = true;
    send_(outcome == ended ? "702 END\n" : outcome == paused ? "704 PAUSE\n" : "703 STOP\n");
}

}  // namespace sd_eci
