#include "resampler.h"

#include <soxr.h>

#include <cmath>
#include <cstdint>

namespace espeak_engine {

namespace {

// Soft limiting of the resampled audio. The filter overshoots next to loud
// steep edges, and eSpeak NG's volume above 100 amplifies up to twice, so at
// a high volume some output lies past full scale. Samples up to the knee
// pass unchanged; beyond it they are bent towards full scale, never reaching
// it, instead of being cut flat. Done in whole numbers (the float scaled by a
// power of two, then rounded), so that every machine gives the same samples.
constexpr std::int64_t fraction_bits = 8;
constexpr std::int64_t full_scale = std::int64_t{32767} << fraction_bits;
constexpr std::int64_t knee = full_scale * 7 / 8;
constexpr std::int64_t headroom = full_scale - knee;

std::int16_t limited(float sample) {
    const auto scaled =
        static_cast<std::int64_t>(std::lrint(sample * float(std::int64_t{32768} << fraction_bits)));
    const std::int64_t magnitude = scaled < 0 ? -scaled : scaled;
    std::int64_t out = magnitude;
    if (magnitude > knee) {
        const std::int64_t over = magnitude - knee;
        out = knee + headroom * over / (headroom + over);
    }
    out = (out + (std::int64_t{1} << (fraction_bits - 1))) >> fraction_bits;
    return static_cast<std::int16_t>(scaled < 0 ? -out : out);
}

void append_limited(const std::vector<float>& samples, std::size_t count,
                    std::vector<std::int16_t>& out) {
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(limited(samples[i]));
}

}  // namespace

Resampler::Resampler(double input_rate, double output_rate) : ratio_(output_rate / input_rate) {
    soxr_error_t error = nullptr;
    // No dither: the output is a pure function of the input, so the same
    // text gives the same samples, whatever the block sizes.
    // Float out, so that what lies past full scale is limited here (above)
    // rather than clipped.
    soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_FLOAT32_I);
    io.flags |= SOXR_NO_DITHER;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    // One thread: the engine's worker is the only one resampling.
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_ = soxr_create(input_rate, output_rate, 1, &error, &io, &quality, &runtime);
    if (error != nullptr) soxr_ = nullptr;
}

Resampler::~Resampler() {
    if (soxr_ != nullptr) soxr_delete(soxr_);
}

void Resampler::process(const std::int16_t* samples, std::size_t count, std::vector<std::int16_t>& out) {
    if (soxr_ == nullptr || count == 0) return;
    while (count > 0) {
        const std::size_t room = static_cast<std::size_t>(std::ceil(count * ratio_)) + 64;
        scratch_.resize(room);
        std::size_t used = 0;
        std::size_t produced = 0;
        soxr_process(soxr_, samples, count, &used, scratch_.data(), room, &produced);
        append_limited(scratch_, produced, out);
        if (used == 0 && produced == 0) break;  // nothing moves: give up on this block
        samples += used;
        count -= used;
    }
}

void Resampler::finish(std::vector<std::int16_t>& out) {
    if (soxr_ == nullptr) return;
    for (;;) {
        constexpr std::size_t room = 1024;
        scratch_.resize(room);
        std::size_t produced = 0;
        soxr_process(soxr_, nullptr, 0, nullptr, scratch_.data(), room, &produced);
        append_limited(scratch_, produced, out);
        if (produced == 0) break;
    }
    soxr_clear(soxr_);
}

void Resampler::reset() {
    if (soxr_ != nullptr) soxr_clear(soxr_);
}

}  // namespace espeak_engine
