// eci-bench-bare: the transport's limit. A gRPC server with the same eci.ECI
// Tts method as eci-server, but no engine behind it: every `add_text` stands
// for a fixed list of audio blocks, built once at start, and `synth` writes
// the blocks of every text added since the last `synth`, in order, with the
// index events in between (65535 becomes -1, as the real server reports it).
// What the real server adds on top of this is the engine's own time, the
// callback, the batching and the hand-off from the engine's thread.
//
//   eci-bench-bare --port N --blocks 6600x7[,4000...]
//
// Port 0 picks a free port. The line "listening on PORT" on standard output
// tells the caller that the server is up.
#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench_server.h"
#include "eci.grpc.pb.h"
#include "protocol/eci_protocol.h"
#include "support/command_line.h"

namespace {

// A whole positive number and nothing else.
std::optional<int> positive(std::string_view text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
    return value;
}

// "6600x7,4000" -> {6600 x 7 times, 4000}; nothing when an item is not SIZE
// or SIZExCOUNT in positive whole numbers.
std::optional<std::vector<int>> parse_blocks(const std::string& text) {
    std::vector<int> sizes;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view item = std::string_view(text).substr(start, end - start);
        const std::size_t x = item.find('x');
        const auto size = positive(item.substr(0, x));
        const auto count =
            x == std::string_view::npos ? std::optional<int>(1) : positive(item.substr(x + 1));
        if (!size || !count) return std::nullopt;
        sizes.insert(sizes.end(), static_cast<std::size_t>(*count), *size);
        start = end + 1;
    }
    return sizes;
}

class BareService final : public eci::ECI::Service {
public:
    explicit BareService(const std::vector<int>& sizes) {
        // Ready-made events: the byte pattern does not matter, only the size.
        for (int size : sizes) {
            eci::TtsEvent event;
            event.mutable_audio()->set_pcm(std::string(static_cast<std::size_t>(size), '\x5a'));
            blocks_.push_back(std::move(event));
        }
    }

    grpc::Status Init(grpc::ServerContext*, const eci::InitRequest*, eci::InitReply* reply) override {
        return bench::init_succeeded(reply);
    }

    grpc::Status Stop(grpc::ServerContext*, const eci::Empty*, eci::Empty*) override {
        return grpc::Status::OK;
    }

    grpc::Status Tts(grpc::ServerContext*,
                     grpc::ServerReaderWriter<eci::TtsEvent, eci::TtsRequest>* stream) override {
        // What was added since the last synth: a block list (-1 marks a text)
        // or an index value.
        struct Item {
            bool is_text;
            int index;
        };
        std::vector<Item> added;
        eci::TtsRequest request;
        while (stream->Read(&request)) {
            if (request.has_add_text()) {
                added.push_back({true, 0});
            } else if (request.has_insert_index()) {
                added.push_back({false, request.insert_index().index()});
            } else if (request.has_synth()) {
                for (const Item& item : added) {
                    if (item.is_text) {
                        for (const eci::TtsEvent& block : blocks_)
                            stream->Write(block);
                    } else {
                        eci::TtsEvent event;
                        event.mutable_index()->set_value(item.index == eci_protocol::end_of_utterance
                                                             ? eci_protocol::end_reported
                                                             : item.index);
                        stream->Write(event);
                    }
                }
                added.clear();
            } else if (request.has_terminate()) {
                break;
            }
        }
        return bench::end_tts_call(stream);
    }

private:
    std::vector<eci::TtsEvent> blocks_;  // read-only after construction
};

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    std::string blocks = std::to_string(eci_protocol::audio_batch_bytes);
    CLI::App app{"eci-bench-bare: a gRPC server with eci-server's Tts method and no engine"};
    app.add_option("--port", port, "port on 127.0.0.1; 0 picks a free one")->check(CLI::Range(0, 65535));
    app.add_option("--blocks", blocks, "audio blocks per text, SIZExCOUNT,... (e.g. 6600x7,4000)")
        ->check([](const std::string& text) {
            return parse_blocks(text) ? std::string() : "not SIZExCOUNT,...: " + text;
        });
    if (const auto done = support::parse_command_line(app, argc, argv)) return *done;
    BareService service(*parse_blocks(blocks));
    return bench::serve_on_loopback(service, port, "eci-bench-bare");
}
