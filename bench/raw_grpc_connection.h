// A minimal gRPC client over one HTTP/2 connection (libnghttp2), driven by the
// calling thread alone. It sees the connection as the wire delivers it: every
// frame is handled in the order it arrived, so "event X came after reply Y"
// means X's bytes followed Y's on the connection, with no thread in between.
// Only what the Stop figure needs: one Tts stream and unary calls beside it.
#pragma once

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "eci.pb.h"

namespace bench {

class RawGrpcConnection {
public:
    // Connects to 127.0.0.1:`port` and sends the connection preface and
    // settings. Throws std::runtime_error when it cannot.
    explicit RawGrpcConnection(int port);
    ~RawGrpcConnection();
    RawGrpcConnection(const RawGrpcConnection&) = delete;
    RawGrpcConnection& operator=(const RawGrpcConnection&) = delete;

    // Called for every TtsEvent of the Tts stream, as its last byte arrives.
    std::function<void(const eci::TtsEvent&)> on_tts_event;
    // Called when a unary call's stream ends (its trailers arrived), with the
    // call's stream id and its grpc-status (-1 when it had none).
    std::function<void(std::int32_t call, int grpc_status)> on_unary_reply;

    // Opens the Tts stream (/eci.ECI/Tts); requests are queued with
    // send_tts_request and go out as the connection lets them.
    void open_tts();
    void send_tts_request(const eci::TtsRequest& request);
    // Closes the client's side of the Tts stream (as WritesDone does).
    void close_tts();
    bool tts_closed() const { return tts_closed_; }

    // Starts a unary call of `method` ("/eci.ECI/Stop") with `request` as
    // its whole body; returns the call's stream id.
    std::int32_t start_unary(const std::string& method, const google::protobuf::Message& request);

    // Sends what is queued and handles what arrives until `done()` is true;
    // false when `timeout` passed first or the connection failed.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

private:
    // The bytes a stream still has to send, and whether its side ends after them.
    struct Outgoing {
        std::string bytes;
        bool end = false;
    };

    std::int32_t submit(const std::string& method, Outgoing body);
    void queue(std::int32_t stream, const std::string& message, bool end);
    bool flush();
    // nghttp2 callbacks (user_data is the connection).
    static ssize_t send_bytes(nghttp2_session*, const std::uint8_t* data, std::size_t length, int flags,
                              void* self);
    static ssize_t read_body(nghttp2_session*, std::int32_t stream, std::uint8_t* buffer,
                             std::size_t length, std::uint32_t* flags, nghttp2_data_source*, void* self);
    static int on_data(nghttp2_session*, std::uint8_t flags, std::int32_t stream,
                       const std::uint8_t* data, std::size_t length, void* self);
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                         std::uint8_t flags, void* self);
    static int on_stream_close(nghttp2_session*, std::int32_t stream, std::uint32_t error_code,
                               void* self);

    int socket_ = -1;
    nghttp2_session* session_ = nullptr;
    std::string authority_;
    bool failed_ = false;
    std::int32_t tts_stream_ = -1;
    std::string tts_received_;  // bytes of the Tts stream not yet a whole message
    bool tts_closed_ = false;
    std::map<std::int32_t, Outgoing> outgoing_;  // by stream id
    std::map<std::int32_t, int> unary_status_;   // grpc-status of open unary calls
};

}  // namespace bench
