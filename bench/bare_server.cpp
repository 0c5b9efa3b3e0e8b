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
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "eci.grpc.pb.h"
#include "protocol/eci_protocol.h"

namespace {

// "6600x7,4000" -> {6600 x 7 times, 4000}.
std::vector<int> parse_blocks(const std::string& text) {
    std::vector<int> sizes;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(start, end - start);
        const std::size_t x = item.find('x');
        const int size = std::atoi(item.substr(0, x).c_str());
        const int count = x == std::string::npos ? 1 : std::atoi(item.substr(x + 1).c_str());
        for (int i = 0; i < count; ++i) sizes.push_back(size);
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

    grpc::Status Init(grpc::ServerContext*, const eci::InitRequest*,
                      eci::InitReply* reply) override {
        reply->set_ok(true);
        reply->set_message("ok");
        reply->set_sample_rate(eci_protocol::sample_rate);
        reply->set_channels(eci_protocol::channels);
        reply->set_sample_bits(eci_protocol::sample_bits);
        return grpc::Status::OK;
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
                        for (const eci::TtsEvent& block : blocks_) stream->Write(block);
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
        eci::TtsEvent stopped;
        stopped.mutable_stopped()->set_dummy(true);
        stream->Write(stopped);
        return grpc::Status::OK;
    }

private:
    std::vector<eci::TtsEvent> blocks_;  // read-only after construction
};

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    std::string blocks = std::to_string(eci_protocol::audio_batch_bytes);
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--port") port = std::atoi(argv[i + 1]);
        else if (option == "--blocks") blocks = argv[i + 1];
        else {
            std::fprintf(stderr, "usage: eci-bench-bare --port N --blocks SIZExCOUNT,...\n");
            return 2;
        }
    }
    BareService service(parse_blocks(blocks));
    grpc::ServerBuilder builder;
    int selected_port = 0;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                             &selected_port);
    builder.RegisterService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server || selected_port == 0) {
        std::fprintf(stderr, "eci-bench-bare: cannot listen on port %d\n", port);
        return 1;
    }
    std::printf("listening on %d\n", selected_port);
    std::fflush(stdout);
    server->Wait();
    return 0;
}
