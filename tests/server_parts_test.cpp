// The server's own parts beside the service: the log writer's limit on
// bursts, and when freed memory is given back to the system.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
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

// The call count seen at each check, and the releases made after each.
struct ReleaseCase {
    const char* name;
    std::vector<std::uint64_t> calls_at_check;
    std::vector<int> releases_after_check;
};

class MemoryReleaseTest : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(MemoryReleaseTest, ReleasesOnceCallsHaveGoneQuiet) {
    const ReleaseCase& row = GetParam();
    std::atomic<std::uint64_t> calls{0};
    std::atomic<int> releases{0};
    // The thread's own checks never come in this test: it checks by hand.
    MemoryRelease release([&] { return calls.load(); }, [&] { ++releases; }, std::chrono::hours(1));
    for (std::size_t i = 0; i < row.calls_at_check.size(); ++i) {
        calls = row.calls_at_check[i];
        release.check();
        EXPECT_EQ(releases.load(), row.releases_after_check[i]) << "after check " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, MemoryReleaseTest,
    ::testing::Values(ReleaseCase{"NoCallsNothingToGiveBack", {0, 0, 0}, {0, 0, 0}},
                      ReleaseCase{"ABurstThenQuiet", {500, 500, 500}, {0, 1, 1}},
                      ReleaseCase{"CallsThatGoOnAreLeftAlone", {1, 2, 3, 4}, {0, 0, 0, 0}},
                      ReleaseCase{"EachBurstOnce", {500, 500, 900, 900, 900}, {0, 1, 1, 2, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
