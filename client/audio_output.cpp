/*
 * Takes audio in byte chunks and either stores it as 16-bit samples in a WAV file through
 * libsndfile or copies it unchanged to standard output. The caller opens one of the two outputs,
 * writes to it repeatedly, then closes it. A failed transfer returns false and leaves its reason
 * in error_.
 */
#include "client/audio_output.h"

#include <cerrno>
#include <cstring>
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
        // Chunks may split a sample. Writes of 3 and 5 bytes give one sample with a byte held
        // back, then three, the first joining the held byte to data[0].
        if (has_odd_byte_ && size > 0) {
            samples_.push_back(sample(odd_byte_, data[0]));
            has_odd_byte_ = false;
            i = 1;
        }
        for (; i + 1 < size; i += 2) samples_.push_back(sample(data[i], data[i + 1]));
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
        // The destructor closes again after an explicit close; the null handle keeps sf_close from
        // running twice.
        if (file_ == nullptr) return error_.empty();
        const int result = sf_close(file_);
        file_ = nullptr;
        if (result != 0 && error_.empty()) error_ = sf_error_number(result);
        return result == 0;
    }

private:
    // Little-endian, going through unsigned char so that a negative low byte cannot sign-extend
    // over the high one: 0x34, 0xFE gives 0xFE34, or -460.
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
            // A pipe may accept only part of the data, so the loop goes on with the rest.
            data += written;
            size -= static_cast<std::size_t>(written);
        }
        return true;
    }

    bool close() override { return error_.empty(); }
};

}  // namespace

std::unique_ptr<AudioOutput> open_wav_output(const std::string& path, int sample_rate,
                                             int channels, std::string& error) {
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        // With no handle to ask, libsndfile reports the failed open through null.
        error = sf_strerror(nullptr);
        return nullptr;
    }
    // Keeps the header's length current after each write, not just at close.
    sf_command(file, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    return std::make_unique<WavOutput>(file);
}

std::unique_ptr<AudioOutput> open_raw_output() { return std::make_unique<RawOutput>(); }

}  // namespace client
