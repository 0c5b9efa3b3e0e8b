/*
 * Carries gRPC calls on a single nghttp2 session that moves only while the caller is inside
 * run_until. Opening a stream or queueing a message just stores bytes in outgoing_, keyed by
 * stream id; flush then has nghttp2 pull them through read_body and write them through send_bytes.
 * Received bytes go the other way, from recv into nghttp2, which calls on_data, on_header and
 * on_stream_close, and these call the caller's two handlers. A failed submit or send sets failed_,
 * which is never cleared, so every later run_until returns false.
 */
#include "raw_grpc_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace bench {
namespace {

// gRPC frames each message with a 5-byte prefix: a compression flag (0: not
// compressed) and the message's length, big-endian.
constexpr std::size_t grpc_prefix_bytes = 5;

// The first byte stays 0 for "not compressed". A 300-byte message (0x012C) gets the prefix 0, 0,
// 0, 1, 44.
std::string with_grpc_prefix(const std::string& message) {
    const auto length = static_cast<std::uint32_t>(message.size());
    std::string framed(grpc_prefix_bytes, '\0');
    framed[1] = static_cast<char>(length >> 24);
    framed[2] = static_cast<char>(length >> 16);
    framed[3] = static_cast<char>(length >> 8);
    framed[4] = static_cast<char>(length);
    return framed + message;
}

// A header field naming text that outlives the nghttp2_submit_request call
// (which copies it).
nghttp2_nv header(std::string_view name, std::string_view value) {
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
}

// The pointer is the `this` that the constructor hands to nghttp2_session_client_new as user data.
RawGrpcConnection& connection_of(void* self) { return *static_cast<RawGrpcConnection*>(self); }

}  // namespace

RawGrpcConnection::RawGrpcConnection(int port) : authority_("127.0.0.1:" + std::to_string(port)) {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socket_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Taken before close, which may overwrite errno. The socket is closed by hand because the
        // destructor does not run when a constructor throws.
        const std::string reason = std::strerror(errno);
        ::close(socket_);
        throw std::runtime_error("connect to " + authority_ + ": " + reason);
    }
    // Without Nagle's delay a small frame such as a Stop request leaves at once, which matters
    // when its latency is timed. Non-blocking mode keeps send and recv from stalling the one
    // thread that does both.
    const int on = 1;
    ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::fcntl(socket_, F_SETFL, ::fcntl(socket_, F_GETFL) | O_NONBLOCK);

    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_send_callback(callbacks, &RawGrpcConnection::send_bytes);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &RawGrpcConnection::on_data);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &RawGrpcConnection::on_header);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks,
                                                           &RawGrpcConnection::on_stream_close);
    // nghttp2 sends WINDOW_UPDATE by itself as received data is handed to
    // on_data, so the server's flow-control windows open as fast as we read.
    nghttp2_session_client_new(&session_, callbacks, this);
    // The session holds its own copy of the callbacks, so this object can go.
    nghttp2_session_callbacks_del(callbacks);
    // The initial window stays HTTP/2's default (65,535 bytes per stream).
    const nghttp2_settings_entry no_push{NGHTTP2_SETTINGS_ENABLE_PUSH, 0};
    // Only queued here: the connection preface and this frame reach the socket with the first
    // flush in run_until.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &no_push, 1);
}

RawGrpcConnection::~RawGrpcConnection() {
    nghttp2_session_del(session_);
    ::close(socket_);
}

// The body starts empty and without an end, so read_body defers the stream until send_tts_request
// queues something. Bytes left from an earlier stream are dropped, and a stream that could not be
// submitted counts as closed already.
void RawGrpcConnection::open_tts() {
    tts_stream_ = submit("/eci.ECI/Tts", Outgoing{});
    tts_received_.clear();
    tts_closed_ = tts_stream_ < 0;
}

// Needs open_tts first, since the message is queued under tts_stream_.
void RawGrpcConnection::send_tts_request(const eci::TtsRequest& request) {
    queue(tts_stream_, with_grpc_prefix(request.SerializeAsString()), false);
}

// Adds no bytes, only the end: messages still queued go out first, and if none are left read_body
// ends the stream with an empty frame.
void RawGrpcConnection::close_tts() { queue(tts_stream_, "", true); }

std::int32_t RawGrpcConnection::start_unary(const std::string& method,
                                            const google::protobuf::Message& request) {
    const std::int32_t call =
        submit(method, Outgoing{with_grpc_prefix(request.SerializeAsString()), true});
    // The entry marks the stream as unary for on_header and on_stream_close; -1 stands until a
    // grpc-status arrives. No reply can come before it is stored, because only run_until reads the
    // socket.
    if (call >= 0) unary_status_[call] = -1;
    return call;
}

std::int32_t RawGrpcConnection::submit(const std::string& method, Outgoing body) {
    const std::vector<nghttp2_nv> headers{
        header(":method", "POST"),
        header(":scheme", "http"),
        header(":path", method),
        header(":authority", authority_),
        header("content-type", "application/grpc"),
        header("te", "trailers"),
    };
    // Giving a provider tells nghttp2 that a body follows, so the request headers do not end the
    // stream themselves.
    nghttp2_data_provider provider{};
    provider.read_callback = &RawGrpcConnection::read_body;
    const std::int32_t stream =
        nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(), &provider, nullptr);
    if (stream < 0) {
        failed_ = true;
        return stream;
    }
    // read_body runs only inside nghttp2_session_send, so the body is in
    // place before it is asked for.
    outgoing_[stream] = std::move(body);
    return stream;
}

void RawGrpcConnection::queue(std::int32_t stream, const std::string& message, bool end) {
    Outgoing& out = outgoing_[stream];
    out.bytes += message;
    // Once set, the end stays set, whatever later calls pass.
    out.end = out.end || end;
    // Wakes the stream's body if read_body deferred it for want of bytes.
    nghttp2_session_resume_data(session_, stream);
}

bool RawGrpcConnection::flush() {
    // A full socket is no failure: send_bytes reports it as "would block", and
    // nghttp2_session_send returns 0 and keeps the rest for the next flush.
    if (nghttp2_session_send(session_) != 0) failed_ = true;
    return !failed_;
}

bool RawGrpcConnection::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::uint8_t> buffer(64 * 1024);
    // Flushing comes before the check, so what the caller queued is offered to the socket even
    // when done() is already true. It also sends the replies nghttp2 made while handling the last
    // bytes, such as window updates, before the thread sleeps in poll.
    while (flush()) {
        if (done()) return true;
        // Rounded up so that the wait never ends early: with 0.4 ms left, poll gets 1 ms, where
        // rounding down would give 0 and report a timeout.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{socket_, POLLIN, 0};
        // Asked for only while output is pending; a socket is writable most of the time, and poll
        // would otherwise return at once and the loop would spin.
        if (nghttp2_session_want_write(session_)) ready.events |= POLLOUT;
        if (::poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
        // Covers a timeout, an interrupted poll (revents is still 0) and a socket that is only
        // writable; the next round flushes and works out the time left again.
        if ((ready.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t got = ::recv(socket_, buffer.data(), buffer.size(), 0);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) return false;  // closed by the server, or broken
        // Every frame in these bytes is handled, in order, before the next
        // look at done(): the callbacks see the connection's own order.
        if (nghttp2_session_mem_recv(session_, buffer.data(), static_cast<std::size_t>(got)) < 0)
            return false;
    }
    return false;
}

ssize_t RawGrpcConnection::send_bytes(nghttp2_session*, const std::uint8_t* data, std::size_t length,
                                      int, void* self) {
    // MSG_NOSIGNAL turns a broken connection into an error return instead of SIGPIPE. After a
    // short send nghttp2 keeps the unsent part and offers it again.
    const ssize_t sent = ::send(connection_of(self).socket_, data, length, MSG_NOSIGNAL);
    if (sent >= 0) return sent;
    if (errno == EAGAIN || errno == EINTR) return NGHTTP2_ERR_WOULDBLOCK;
    return NGHTTP2_ERR_CALLBACK_FAILURE;
}

ssize_t RawGrpcConnection::read_body(nghttp2_session*, std::int32_t stream, std::uint8_t* buffer,
                                     std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                                     void* self) {
    Outgoing& out = connection_of(self).outgoing_[stream];
    // Takes at most what nghttp2 has room for. With 20,000 bytes queued and a length of 16,384,
    // the first call hands over 16,384 and the second 3,616; only the second can carry the end
    // flag.
    const std::size_t n = std::min(length, out.bytes.size());
    std::memcpy(buffer, out.bytes.data(), n);
    out.bytes.erase(0, n);
    if (out.bytes.empty() && out.end) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }
    // Nothing to send yet: wait for queue() to resume the stream.
    if (n == 0) return NGHTTP2_ERR_DEFERRED;
    return static_cast<ssize_t>(n);
}

int RawGrpcConnection::on_data(nghttp2_session*, std::uint8_t, std::int32_t stream,
                               const std::uint8_t* data, std::size_t length, void* self) {
    RawGrpcConnection& connection = connection_of(self);
    // A unary reply's body is not needed (Stop's is Empty): its end is.
    if (stream != connection.tts_stream_) return 0;
    std::string& received = connection.tts_received_;
    received.append(reinterpret_cast<const char*>(data), length);
    // DATA frames and gRPC messages need not line up, so one chunk may finish several messages or
    // none. A 12-byte message takes 17 bytes with its prefix; when only 10 have come, they stay in
    // tts_received_ for the next call.
    while (received.size() >= grpc_prefix_bytes) {
        const auto byte = [&](std::size_t i) {
            // Through unsigned char first: where char is signed, a byte of 0x80 or more would
            // otherwise be sign-extended and spoil the length.
            return static_cast<std::uint32_t>(static_cast<unsigned char>(received[i]));
        };
        const std::uint32_t message_bytes = byte(1) << 24 | byte(2) << 16 | byte(3) << 8 | byte(4);
        if (received.size() < grpc_prefix_bytes + message_bytes) break;
        eci::TtsEvent event;
        if (!event.ParseFromArray(received.data() + grpc_prefix_bytes,
                                  static_cast<int>(message_bytes))) {
            // Makes nghttp2_session_mem_recv fail, and so run_until return false.
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        // Erased before the handler runs, so the buffer already starts at the next message; the
        // event holds its own parsed copy.
        received.erase(0, grpc_prefix_bytes + message_bytes);
        if (connection.on_tts_event) connection.on_tts_event(event);
    }
    return 0;
}

int RawGrpcConnection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                                 std::size_t name_length, const std::uint8_t* value,
                                 std::size_t value_length, std::uint8_t, void* self) {
    RawGrpcConnection& connection = connection_of(self);
    // Runs for leading headers and trailers alike, so the status is found in either. Streams
    // without an entry, the Tts stream among them, are passed over.
    const auto call = connection.unary_status_.find(frame->hd.stream_id);
    if (call == connection.unary_status_.end()) return 0;
    if (std::string(reinterpret_cast<const char*>(name), name_length) == "grpc-status") {
        // strtol, not stoi: nothing may throw through nghttp2's C frames.
        call->second = static_cast<int>(std::strtol(
            std::string(reinterpret_cast<const char*>(value), value_length).c_str(), nullptr, 10));
    }
    return 0;
}

int RawGrpcConnection::on_stream_close(nghttp2_session*, std::int32_t stream, std::uint32_t,
                                       void* self) {
    // Called as the frame that ends the stream is handled, before any frame
    // that followed it on the connection.
    RawGrpcConnection& connection = connection_of(self);
    connection.outgoing_.erase(stream);
    if (stream == connection.tts_stream_) connection.tts_closed_ = true;
    const auto call = connection.unary_status_.find(stream);
    if (call == connection.unary_status_.end()) return 0;
    // Copied out before erase destroys the entry. A stream that was reset before any grpc-status
    // came reports -1 here.
    const int status = call->second;
    connection.unary_status_.erase(call);
    if (connection.on_unary_reply) connection.on_unary_reply(stream, status);
    return 0;
}

}  // namespace bench
