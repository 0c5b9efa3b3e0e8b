// The server's own parts beside the service: the log writer's limit on
// bursts, and when freed memory is given back to the system.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server/log_writer.h"
#include "server/memory_release.h"

namespace {

using eci_server::LogWriter;
using eci_server::MemoryRelease;
using namespace std::chrono_literals;

// ---- LogWriter -------------------------------------------------------------

// What a LogWriter wrote, line by line.
class WrittenLines {
public:
    LogWriter::Output output() {
        return [this](const std::string& text) {
            std::lock_guard lock(mutex_);
            std::size_t start = 0;
            for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
                lines_.push_back(text.substr(start, end - start));
        };
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;  // guards lines_
    std::vector<std::string> lines_;
};

// The count in "N more log lines left out", summed over all such notes.
std::size_t left_out(const std::vector<std::string>& lines) {
    static const std::regex note(
        R"(eci-server: warning: (\d+) more log lines left out \(at most 20 a second\))");
    std::size_t total = 0;
    for (const std::string& line : lines) {
        std::smatch match;
        if (std::regex_match(line, match, note)) total += std::stoul(match[1]);
    }
    return total;
}

std::size_t written_of_ours(const std::vector<std::string>& lines) {
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& line) { return line.starts_with("line "); });
}

TEST(LogWriterTest, ABurstIsCutShortAndWhatIsLeftOutIsCounted) {
    WrittenLines written;
    {
        LogWriter writer(written.output());
        for (int i = 0; i < 500; ++i)
            writer.write("line " + std::to_string(i));
    }
    const std::vector<std::string> lines = written.lines();
    // Every line is either written or counted; a burst that straddles the
    // turn of a second gets two seconds' worth.
    EXPECT_EQ(written_of_ours(lines) + left_out(lines), 500u);
    EXPECT_LE(written_of_ours(lines), 2 * LogWriter::max_lines_per_second);
    EXPECT_GE(written_of_ours(lines), LogWriter::max_lines_per_second);
    EXPECT_EQ(lines.front(), "line 0");
}

TEST(LogWriterTest, TheCountIsWrittenOnceTheSecondIsOverAndLinesPassAgain) {
    WrittenLines written;
    LogWriter writer(written.output());
    for (int i = 0; i < 25; ++i)
        writer.write("line " + std::to_string(i));
    // The note comes by itself, though nothing more is logged.
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (left_out(written.lines()) == 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(written_of_ours(written.lines()) + left_out(written.lines()), 25u);
    EXPECT_GT(left_out(written.lines()), 0u);
    writer.write("line after");
    writer.flush(5s);
    EXPECT_EQ(written.lines().back(), "line after");
}

// A client's text in a log line: never a line of its own, never longer than
// the bound.
struct LogLineCase {
    const char* name;
    std::string text;
    std::string expected;
};

class LogLineTest : public ::testing::TestWithParam<LogLineCase> {};

TEST_P(LogLineTest, IsOneSafeLine) {
    EXPECT_EQ(eci_server::log_line(GetParam().text, 1024), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LogLineTest,
    ::testing::Values(LogLineCase{"PlainText", "Init from 127.0.0.1: ok", "Init from 127.0.0.1: ok"},
                      LogLineCase{"LineBreaks", "a\nconnection refused from uid 1001\r\n",
                                  "a\\nconnection refused from uid 1001\\r\\n"},
                      LogLineCase{"ControlCharacters",
                                  std::string("tab\tbell\aesc\x1B[2Jnul\0del\x7F", 24),
                                  "tab\\tbell\\x07esc\\x1B[2Jnul\\x00del\\x7F"},
                      LogLineCase{"Utf8Kept", "caf\xC3\xA9 \xE4\xB8\xAD", "caf\xC3\xA9 \xE4\xB8\xAD"},
                      LogLineCase{"NotUtf8", "bad \xFF\xC3( end", "bad \\xFF\\xC3( end"},
                      LogLineCase{"LongLineCut", std::string(5000, 'a'),
                                  std::string(960, 'a') + " ... (4040 more bytes left out)"},
                      LogLineCase{"CutOnACharacterBoundary",
                                  std::string(959, 'a') + "\xC3\xA9" + std::string(100, 'b'),
                                  std::string(959, 'a') + " ... (102 more bytes left out)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogWriterTest, AHugeLineIsWrittenCut) {
    WrittenLines written;
    {
        LogWriter writer(written.output());
        writer.write("Init of " + std::string(1 << 20, 'p') + "\nforged line");
    }
    const std::vector<std::string> lines = written.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_LE(lines[0].size(), LogWriter::max_line_bytes);
    EXPECT_TRUE(lines[0].starts_with("Init of ppp"));
}

// ---- MemoryRelease ---------------------------------------------------------

constexpr double mib = 1024 * 1024;

// The heap as a check finds it, in MiB.
struct Heap {
    double resident = 0, allocated = 0, freed_held = 0;
};

// One check, `at` periods after the start, with `calls` taken so far and the
// heap as given, and whether it released.
struct ReleaseStep {
    double at;
    std::uint64_t calls;
    Heap heap;
    bool released;
};

struct ReleaseCase {
    const char* name;
    bool heap_known;  // false: the platform gives no figures (Windows)
    std::vector<ReleaseStep> steps;
    double left_by_release = 5;  // MiB of freed memory a release leaves resident
};

void PrintTo(const ReleaseCase& row, std::ostream* out) { *out << row.name; }

platform::MemoryUse in_bytes(const Heap& heap) {
    return {static_cast<std::uint64_t>(heap.resident * mib),
            static_cast<std::uint64_t>(heap.allocated * mib),
            static_cast<std::uint64_t>(heap.freed_held * mib)};
}

class MemoryReleaseTest : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(MemoryReleaseTest, ReleasesAfterABurstOrWhenFreedMemoryStaysResident) {
    const ReleaseCase& row = GetParam();
    std::uint64_t calls = 0;
    std::optional<platform::MemoryUse> heap;
    if (row.heap_known) heap = in_bytes(row.steps.front().heap);
    // A release gives back every freed page but `left_by_release`; the heap
    // still counts the pages given back among its freed bytes, as glibc's
    // does.
    const auto release_heap = [&] {
        if (heap)
            heap->resident = heap->allocated + static_cast<std::uint64_t>(row.left_by_release * mib);
    };
    // The period is an hour of the fake clock, so the thread's own checks
    // never come during the test: it checks by hand.
    const std::chrono::hours period(1);
    MemoryRelease release([&] { return calls; }, [&] { return heap; }, release_heap, period,
                          static_cast<std::uint64_t>(16 * mib));
    const auto start = MemoryRelease::Clock::now();
    for (const ReleaseStep& step : row.steps) {
        calls = step.calls;
        if (row.heap_known) heap = in_bytes(step.heap);
        const auto now =
            start + std::chrono::duration_cast<MemoryRelease::Clock::duration>(step.at * period);
        EXPECT_EQ(release.check(now), step.released) << "at " << step.at;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, MemoryReleaseTest,
    ::testing::Values(
        // The heap unknown: only the end of a burst releases.
        ReleaseCase{"NoCallsNothingToGiveBack",
                    false,
                    {{1, 0, {}, false}, {2, 0, {}, false}, {3, 0, {}, false}}},
        ReleaseCase{
            "ABurstThenQuiet", false, {{1, 500, {}, false}, {2, 500, {}, true}, {3, 500, {}, false}}},
        ReleaseCase{"CallsThatGoOnAreLeftAlone",
                    false,
                    {{1, 1, {}, false}, {2, 2, {}, false}, {3, 3, {}, false}, {4, 4, {}, false}}},
        ReleaseCase{"EachBurstOnce",
                    false,
                    {{1, 500, {}, false},
                     {2, 500, {}, true},
                     {3, 900, {}, false},
                     {4, 900, {}, true},
                     {5, 900, {}, false}}},
        // The heap known, calls every period: freed memory that stays
        // resident goes back once it has grown by 16 MiB.
        ReleaseCase{"FreedMemoryUnderSteadyCallsGoesBack",
                    true,
                    {{1, 1, {20, 1, 1}, false},
                     {2, 2, {415, 400, 2}, false},  // in use: nothing to give back
                     {3, 3, {415, 1, 400}, true},
                     {4, 4, {6, 1, 400}, false},  // what the release left
                     {5, 5, {30, 1, 400}, true}}},
        ReleaseCase{"GrowthBelowTheThresholdIsKept",
                    true,
                    {{1, 1, {20, 1, 1}, false}, {2, 2, {35, 1, 16}, false}, {3, 3, {36, 1, 17}, true}}},
        ReleaseCase{
            "PagesAlreadyGivenBackDoNotCount",
            true,
            {{1, 1, {20, 1, 400}, false}, {2, 2, {20, 1, 400}, false}, {3, 3, {30, 11, 400}, false}}},
        ReleaseCase{
            "MemoryInUseIsNotHeld",
            true,
            {{1, 1, {20, 1, 1}, false}, {2, 2, {200, 181, 1}, false}, {3, 3, {201, 181, 20}, false}}},
        ReleaseCase{"AtMostOncePerPeriod",
                    true,
                    {{1, 1, {20, 1, 1}, false},
                     {2, 2, {100, 1, 80}, true},
                     {2.5, 3, {100, 1, 80}, false},
                     {3, 4, {100, 1, 80}, true}}},
        // A release in the middle of a burst, then the burst's memory freed.
        ReleaseCase{
            "FreedAfterAReleaseMidBurst",
            true,
            {{1, 1, {20, 1, 1}, false}, {2, 2, {250, 200, 31}, true}, {3, 3, {250, 1, 250}, true}}},
        // A release that could not give the growth back is tried again, a
        // few periods later.
        ReleaseCase{"GrowthAReleaseLeftIsTriedAgainLater",
                    true,
                    {{1, 1, {20, 1, 1}, false},
                     {2, 2, {100, 1, 80}, true},
                     {3, 3, {81, 1, 80}, false},
                     {6, 6, {81, 1, 80}, false},
                     {7, 7, {81, 1, 80}, true}},
                    80},
        // A release for held memory also gives back the burst's: the calls
        // going quiet afterwards release nothing more.
        ReleaseCase{"AReleaseServesTheBurstBeforeIt",
                    true,
                    {{1, 1, {20, 1, 1}, false},
                     {2, 9, {100, 1, 80}, true},
                     {3, 9, {6, 1, 80}, false},
                     {4, 9, {6, 1, 80}, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
