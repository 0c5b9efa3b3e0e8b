#include "tools/eci-say/audio_output.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <sndfile.h>
#include <unistd.h>

namespace client {

namespace {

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

class RawOutput final : public AudioOutput {
public:
    bool write(const char* data, std::size_t size) override {
        while (size > 0) {
            const ssize_t written = ::write(STDOUT_FILENO, data, size);
            if (written < 0) {
                if (errno == EINTR) continue;
                error_ = std::strerror(errno);
                return false;
            }
            data += written;
            size -= static_cast<std::size_t>(written);
        }
        return true;
    }

    bool close() override { return error_.empty(); }
};

// A WAV file on standard output, which may be a pipe: the header goes first
// with the largest sizes (as readers of streamed WAV expect), the samples as
// they come; when standard output can seek after all, close() puts the real
// sizes in.
class WavStreamOutput final : public AudioOutput {
public:
    WavStreamOutput(int sample_rate, int channels) {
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
        return true;
    }

    bool close() override {
        if (!raw_.close()) return false;
        if (::lseek(STDOUT_FILENO, 0, SEEK_CUR) < 0) return true;  // a pipe: the sizes stay open
        std::string size;
        put32(size, static_cast<std::uint32_t>(36 + data_bytes_));
        put32(size, static_cast<std::uint32_t>(data_bytes_));
        const bool written = ::pwrite(STDOUT_FILENO, size.data(), 4, 4) == 4 &&
                             ::pwrite(STDOUT_FILENO, size.data() + 4, 4, 40) == 4;
        if (!written) error_ = std::strerror(errno);
        return written;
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

    RawOutput raw_;
    std::uint64_t data_bytes_ = 0;
};

}  // namespace

std::unique_ptr<AudioOutput> open_wav_output(const std::string& path, int sample_rate, int channels,
                                             std::string& error) {
    if (path == "-") return std::make_unique<WavStreamOutput>(sample_rate, channels);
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
}

std::unique_ptr<AudioOutput> open_raw_output() { return std::make_unique<RawOutput>(); }

}  // namespace client
