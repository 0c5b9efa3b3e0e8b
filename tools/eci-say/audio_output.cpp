#include "tools/eci-say/audio_output.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#if ECI_SAY_WAV_WITH_SNDFILE
#include <sndfile.h>
#endif

#include "tools/eci-say/system.h"

namespace client {

namespace {

constexpr int standard_output = 1;

#if ECI_SAY_WAV_WITH_SNDFILE
// A WAV file through libsndfile.
class WavOutput final : public AudioOutput {
public:
    explicit WavOutput(SNDFILE* file) : file_(file) {}
    ~WavOutput() override { close(); }

    bool write(const char* data, std::size_t size) override {
        if (file_ == nullptr) return false;
        samples_.clear();
        std::size_t i = 0;
        if (has_odd_byte_ && size > 0) {
            samples_.push_back(sample(odd_byte_, data[0]));
            has_odd_byte_ = false;
            i = 1;
        }
        for (; i + 1 < size; i += 2)
            samples_.push_back(sample(data[i], data[i + 1]));
        if (i < size) {
            odd_byte_ = data[i];
            has_odd_byte_ = true;
        }
        const auto count = static_cast<sf_count_t>(samples_.size());
        if (sf_write_short(file_, samples_.data(), count) != count) {
            error_ = sf_strerror(file_);
            return false;
        }
        return true;
    }

    bool close() override {
        if (file_ == nullptr) return error_.empty();
        const int result = sf_close(file_);
        file_ = nullptr;
        if (result != 0 && error_.empty()) error_ = sf_error_number(result);
        return result == 0;
    }

private:
    static short sample(char low, char high) {
        const auto bits = static_cast<unsigned>(static_cast<unsigned char>(low)) |
                          static_cast<unsigned>(static_cast<unsigned char>(high)) << 8;
        return static_cast<short>(static_cast<std::uint16_t>(bits));
    }

    SNDFILE* file_;
    std::vector<short> samples_;  // one write's samples, reused
    char odd_byte_ = 0;
    bool has_odd_byte_ = false;
};
#endif

// Bytes unchanged to a descriptor (standard output, or a file of WavStreamOutput).
class RawOutput final : public AudioOutput {
public:
    explicit RawOutput(int fd = standard_output) : fd_(fd) {}

    bool write(const char* data, std::size_t size) override {
        if (write_all(fd_, data, size)) return true;
        error_ = std::strerror(errno);
        return false;
    }

    bool close() override { return error_.empty(); }

private:
    int fd_;
};

// A WAV file written through a descriptor: standard output, which may be a
// pipe, or a file of its own. The header goes first with the largest sizes
// (as readers of streamed WAV expect), the samples as they come; where the
// descriptor is a regular file, close() puts the real sizes in, and with
// `sizes_after_every_write` so does every write, so that the file is valid
// even if the process dies.
class WavStreamOutput final : public AudioOutput {
public:
    WavStreamOutput(int fd, bool owns_fd, bool sizes_after_every_write, int sample_rate, int channels)
        : raw_(fd), fd_(fd), owns_fd_(owns_fd), sizes_after_every_write_(sizes_after_every_write) {
        const auto rate = static_cast<std::uint32_t>(sample_rate);
        const auto block = static_cast<std::uint16_t>(channels * 2);
        std::string header = "RIFF";
        put32(header, 0xFFFFFFFFu);
        header += "WAVEfmt ";
        put32(header, 16);
        put16(header, 1);  // PCM
        put16(header, static_cast<std::uint16_t>(channels));
        put32(header, rate);
        put32(header, rate * block);
        put16(header, block);
        put16(header, 16);
        header += "data";
        put32(header, 0xFFFFFFFFu);
        raw_.write(header.data(), header.size());
    }

    bool write(const char* data, std::size_t size) override {
        if (!raw_.write(data, size)) {
            error_ = raw_.error();
            return false;
        }
        data_bytes_ += size;
        return !sizes_after_every_write_ || write_sizes();
    }

    ~WavStreamOutput() override { close(); }

    bool close() override {
        if (closed_) return error_.empty();
        closed_ = true;
        bool done = raw_.close();
        if (!done) error_ = raw_.error();
        if (done) done = write_sizes();
        if (owns_fd_ && !close_file(fd_) && done) {
            error_ = std::strerror(errno);
            done = false;
        }
        return done;
    }

private:
    static void put16(std::string& out, std::uint16_t value) {
        out.push_back(static_cast<char>(value & 0xFF));
        out.push_back(static_cast<char>(value >> 8));
    }
    static void put32(std::string& out, std::uint32_t value) {
        put16(out, static_cast<std::uint16_t>(value & 0xFFFF));
        put16(out, static_cast<std::uint16_t>(value >> 16));
    }

    // The RIFF and data sizes into the header; nothing to do on a pipe,
    // where they stay open.
    bool write_sizes() {
        if (!is_regular_file(fd_)) return true;
        std::string size;
        put32(size, static_cast<std::uint32_t>(36 + data_bytes_));
        put32(size, static_cast<std::uint32_t>(data_bytes_));
        const bool written = write_at(fd_, 4, size.data(), 4) && write_at(fd_, 40, size.data() + 4, 4);
        if (!written) error_ = std::strerror(errno);
        return written;
    }

    RawOutput raw_;
    int fd_;
    bool owns_fd_;
    bool sizes_after_every_write_;
    bool closed_ = false;
    std::uint64_t data_bytes_ = 0;
};

}  // namespace

std::unique_ptr<AudioOutput> open_wav_output(const std::string& path, int sample_rate, int channels,
                                             std::string& error) {
    if (path == "-") {
        return std::make_unique<WavStreamOutput>(standard_output, false, false, sample_rate, channels);
    }
#if ECI_SAY_WAV_WITH_SNDFILE
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        error = sf_strerror(nullptr);
        return nullptr;
    }
    sf_command(file, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    return std::make_unique<WavOutput>(file);
#else
    // Without libsndfile (the Windows build) the header is written here.
    const int fd = create_file(path);
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    return std::make_unique<WavStreamOutput>(fd, true, true, sample_rate, channels);
#endif
}

std::unique_ptr<AudioOutput> open_raw_output() { return std::make_unique<RawOutput>(); }

}  // namespace client
