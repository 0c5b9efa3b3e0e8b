#include "resampler.h"

#include <soxr.h>

#include <cmath>

namespace espeak_engine {

Resampler::Resampler(double input_rate, double output_rate) : ratio_(output_rate / input_rate) {
    soxr_error_t error = nullptr;
    // No dither: the output is a pure function of the input, so the same
    // text gives the same samples, whatever the block sizes.
    soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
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
        const std::size_t start = out.size();
        const std::size_t room = static_cast<std::size_t>(std::ceil(count * ratio_)) + 64;
        out.resize(start + room);
        std::size_t used = 0;
        std::size_t produced = 0;
        soxr_process(soxr_, samples, count, &used, out.data() + start, room, &produced);
        out.resize(start + produced);
        if (used == 0 && produced == 0) break;  // nothing moves: give up on this block
        samples += used;
        count -= used;
    }
}

void Resampler::finish(std::vector<std::int16_t>& out) {
    if (soxr_ == nullptr) return;
    for (;;) {
        const std::size_t start = out.size();
        constexpr std::size_t room = 1024;
        out.resize(start + room);
        std::size_t produced = 0;
        soxr_process(soxr_, nullptr, 0, nullptr, out.data() + start, room, &produced);
        out.resize(start + produced);
        if (produced == 0) break;
    }
    soxr_clear(soxr_);
}

void Resampler::reset() {
    if (soxr_ != nullptr) soxr_clear(soxr_);
}

}  // namespace espeak_engine
