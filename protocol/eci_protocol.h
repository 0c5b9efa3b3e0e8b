// The numbers of the eci.ECI protocol (protocol/eci.proto) that clients, the
// engines we ship, sd_eci, the benchmark, the soak and the tests rely on,
// defined once. Header only; no gRPC in it, so engine-level code and the
// Windows builds can use it too.
#pragma once

#include <cstdint>

namespace eci_protocol {

// An index mark of this value ends an utterance: the audio held back is sent
// at once, and the mark is reported to the client as `end_reported`.
inline constexpr int end_of_utterance = 65535;
inline constexpr int end_reported = -1;

// The audio format every Init reply announces: 16-bit signed little-endian
// samples, one channel, 11025 per second.
inline constexpr std::uint32_t sample_rate = 11025;
inline constexpr std::uint32_t channels = 1;
inline constexpr std::uint32_t sample_bits = 16;
inline constexpr std::uint32_t bytes_per_second = sample_rate * channels * sample_bits / 8;

// Audio events carry at least this many bytes (3300 samples), except the
// last one before an end of utterance or a stream's end.
inline constexpr std::uint32_t audio_batch_bytes = 6600;
inline constexpr std::uint32_t audio_batch_samples = audio_batch_bytes / (sample_bits / 8);

// Language numbers (Init's voice_lang_id): the language in the high 16 bits,
// its variety in the low ones.
enum Language : std::uint32_t {
    american_english = 0x10000,
    british_english = 0x10001,
    castilian_spanish = 0x20000,
    latin_american_spanish = 0x20001,
    french = 0x30000,
    canadian_french = 0x30001,
    german = 0x40000,
    italian = 0x50000,
    mandarin_chinese = 0x60000,
    brazilian_portuguese = 0x70000,
    european_portuguese = 0x70001,
    japanese = 0x80000,
    finnish = 0x90000,
};

// American English: the language an Init with voice_lang_id 0 brings up.
inline constexpr std::uint32_t default_language = american_english;

// Voice parameter numbers for SetVParam and GetVParam, with their ranges.
enum VoiceParam : std::uint32_t {
    voice_gender = 0,             // 0 male, 1 female
    voice_head_size = 1,          // 0..100
    voice_pitch_baseline = 2,     // 0..100
    voice_pitch_fluctuation = 3,  // 0..100
    voice_roughness = 4,          // 0..100
    voice_breathiness = 5,        // 0..100
    voice_speed = 6,              // 0..250
    voice_volume = 7,             // 0..200: 100 is full scale, above it amplifies up to twice
};
inline constexpr std::uint32_t voice_param_count = 8;
inline constexpr std::uint32_t max_gender = 1;
inline constexpr std::uint32_t max_speed = 250;
inline constexpr std::uint32_t max_percent = 100;
inline constexpr std::uint32_t max_volume = 200;

// The server's fixed address.
inline constexpr const char* server_address = "127.0.0.1:18951";
inline constexpr int server_port = 18951;

}  // namespace eci_protocol
