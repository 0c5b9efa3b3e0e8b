// One function per part of the run (--only NAME); each adds its rows and
// returns false when a measurement failed.
#pragma once

#include "bench.h"

namespace bench {

// Figures 1 and 2 with the test engine: first audio and end of an utterance.
bool run_latency_test_engine(const Options& options);
// Figures 1 and 2 with the bundled engine, and the espeak-ng command.
bool run_latency_bundled_engine(const Options& options);
// Figure 3: Stop while the engine speaks, and audio after its reply.
bool run_stop(const Options& options);
// Figure 6: Stop while a client reading at the pace of playback receives a
// long text; against a bare unary Stop.
bool run_paced_stop(const Options& options);
// Figures 4 and 5: throughput, CPU and memory.
bool run_throughput(const Options& options);

// Rows for first audio (or end) percentiles of the four ways.
void add_latency_rows(const std::string& figure, const LatencySeries& server,
                      const LatencySeries& direct, const std::optional<LatencySeries>& sync,
                      const std::optional<LatencySeries>& bare, bool first_audio,
                      const std::string& note);

}  // namespace bench
