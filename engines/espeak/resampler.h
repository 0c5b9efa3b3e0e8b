// A streaming sample-rate converter for 16-bit mono audio. Its filter state
// carries over from one block to the next, so block edges leave no trace in
// the output; the end of a stream is marked with finish(). Output past full
// scale is softly limited, not clipped (resampler.cpp).
#pragma once

#include <cstdint>
#include <vector>

struct soxr;

namespace espeak_engine {

class Resampler {
public:
    Resampler(double input_rate, double output_rate);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    bool valid() const { return soxr_ != nullptr; }

    // Takes `count` input samples and appends the output that is ready to
    // `out`; some output stays inside the filter until more input or finish().
    void process(const std::int16_t* samples, std::size_t count, std::vector<std::int16_t>& out);
    // Appends the output still held back and starts a new stream.
    void finish(std::vector<std::int16_t>& out);
    // Drops whatever is held back and starts a new stream.
    void reset();

private:
    soxr* soxr_ = nullptr;
    double ratio_;
    std::vector<float> scratch_;  // the converter's output, before limiting
};

}  // namespace espeak_engine
