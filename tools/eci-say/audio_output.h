// Where eci-say puts the audio it receives: a WAV file or standard output.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace client {

class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    // Appends PCM bytes (16-bit little-endian samples, one channel). Bytes
    // may split a sample; the odd byte waits for the next call. False on a
    // write failure, with error() saying what failed.
    virtual bool write(const char* data, std::size_t size) = 0;
    // Finishes the output (for a WAV file: the header's sizes). False on failure.
    virtual bool close() = 0;
    const std::string& error() const { return error_; }

protected:
    std::string error_;
};

// A 16-bit PCM WAV file with the given format; "-" is standard output. Its header is kept up to date
// after every write, so the file is valid even if the process dies. Null with
// `error` set when the file cannot be created.
std::unique_ptr<AudioOutput> open_wav_output(const std::string& path, int sample_rate, int channels,
                                             std::string& error);

// Raw bytes to standard output, unchanged.
std::unique_ptr<AudioOutput> open_raw_output();

}  // namespace client
