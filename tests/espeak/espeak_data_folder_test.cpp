// The bundled engine's private data folder in the temporary directory
// (engines/espeak/data_folder.h): there while an instance needs it, gone when
// none is left or the process exits, and removed by the next process when a
// killed one left it behind, while nobody else's folder is touched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "espeak_harness.h"
#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The data folders that process `pid` made in the temporary directory.
std::vector<fs::path> data_folders_of(pid_t pid) {
    const std::string prefix = "eci-espeak-" + std::to_string(pid) + "-";
    std::vector<fs::path> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(fs::temp_directory_path())) {
        const std::string name = entry.path().filename().string();
        const std::string rest = name.substr(std::min(name.size(), prefix.size()));
        if (name.rfind(prefix, 0) == 0 && !rest.empty() &&
            rest.find_first_not_of("0123456789") == std::string::npos) {
            found.push_back(entry.path());
        }
    }
    return found;
}

// Waits until this process has no data folder: an instance deleted from its
// own callback lets go of it only as its worker ends. False after `wait`.
bool own_data_folder_gone(std::chrono::milliseconds wait = 5s) {
    const auto give_up = std::chrono::steady_clock::now() + wait;
    while (!data_folders_of(::getpid()).empty()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The pid of a process that has just ended and been reaped.
pid_t ended_process_pid() {
    support::ChildProcess child({"true"});
    const pid_t pid = child.pid();
    child.finish();
    return pid;
}

// The test process's own engine makes its data folder (so it sweeps the
// stale ones) when an instance is created while it has none.
void make_own_data_folder() {
    ASSERT_TRUE(own_data_folder_gone()) << "an instance of an earlier test is still alive";
    Speaker speaker;
    ASSERT_TRUE(speaker.ready());
    ASSERT_EQ(data_folders_of(::getpid()).size(), 1u);
}

// ---- Lifetime within the process -----------------------------------------------

TEST(DataFolderTest, GoesWithTheLastInstanceAndComesBackForTheNext) {
    ASSERT_TRUE(own_data_folder_gone()) << "an instance of an earlier test is still alive";
    auto first = std::make_unique<Speaker>();
    ASSERT_TRUE(first->ready());
    const std::vector<fs::path> folders = data_folders_of(::getpid());
    ASSERT_EQ(folders.size(), 1u);
    const fs::path folder = folders.front();
    const fs::path variants = folder / "voices" / "!v";
    const auto spoken_first = first->speak("The same words twice.");
    ASSERT_GT(seconds(spoken_first.size()), 0.3);
    ASSERT_FALSE(fs::is_empty(variants)) << "speaking wrote no voice variant";

    Speaker second;
    first.reset();
    EXPECT_TRUE(fs::is_directory(variants)) << "removed while an instance was alive";
    EXPECT_GT(seconds(second.speak("Still here.").size()), 0.3);
    ASSERT_EQ(second.release(), nullptr);
    EXPECT_FALSE(fs::exists(folder)) << "left behind by the last instance";

    Speaker third;
    ASSERT_TRUE(third.ready());
    EXPECT_TRUE(fs::is_directory(folder)) << "not made again at the same place";
    const auto spoken_again = third.speak("The same words twice.");
    EXPECT_FALSE(fs::is_empty(variants)) << "the variant was not written again";
    EXPECT_NEAR(seconds(spoken_again.size()), seconds(spoken_first.size()),
                0.05 * seconds(spoken_first.size()));
}

TEST(DataFolderTest, ListingTheLanguagesLeavesNoFolder) {
    ASSERT_TRUE(own_data_folder_gone()) << "an instance of an earlier test is still alive";
    int count = 0;
    ASSERT_EQ(espeak_engine().eciGetAvailableLanguages(nullptr, &count), 0);
    EXPECT_GT(count, 0);
    EXPECT_TRUE(data_folders_of(::getpid()).empty());
}

// ---- Other processes ----------------------------------------------------------

// A child process (espeak_data_folder_child) with one instance of the engine.
class DataFolderChild {
public:
    // Starts it in `mode` ("exit" or "wait") and waits until its instance exists.
    explicit DataFolderChild(const char* mode) : process_({ESPEAK_DATA_FOLDER_CHILD, mode}) {
        std::string line;
        ready_ = process_.read_line(line, 30s) && line == "ready";
    }

    pid_t pid() const { return process_.pid(); }
    bool ready() const { return ready_; }
    void kill(int signal) { process_.send_signal(signal); }
    // Waits for the end of the process; its exit code (128 + the signal when
    // one ended it).
    int wait() { return process_.finish().exit_code; }

private:
    support::ChildProcess process_;
    bool ready_ = false;
};

TEST(DataFolderProcessTest, ProcessThatExitsWithALiveInstanceLeavesNothing) {
    DataFolderChild child("exit");
    ASSERT_TRUE(child.ready());
    const pid_t pid = child.pid();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_TRUE(data_folders_of(pid).empty());
}

TEST(DataFolderProcessTest, FolderOfAKilledProcessGoesWhenTheNextOneMakesItsOwn) {
    DataFolderChild child("wait");
    ASSERT_TRUE(child.ready());
    const pid_t pid = child.pid();
    ASSERT_EQ(data_folders_of(pid).size(), 1u);
    child.kill(SIGKILL);
    child.wait();
    // Its folder is left now, unless a test process running beside this one
    // has made its own folder meanwhile and so removed it already.
    make_own_data_folder();
    EXPECT_TRUE(data_folders_of(pid).empty());
}

// ---- Which folders the sweep removes ----------------------------------------------

enum class Owner { dead_process, live_process, no_pid_in_name };

struct SweepCase {
    const char* name;
    Owner owner;
    bool other_user;  // owned by another user (needs root to set up)
    bool as_link;     // a symbolic link to a directory, named as a data folder
    bool removed;
};

class DataFolderSweepTest : public testing::TestWithParam<SweepCase> {
protected:
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(planted_, ignored);
        fs::remove_all(outside_, ignored);
    }

    fs::path planted_;  // the folder (or link) made to look like a data folder
    fs::path outside_;  // a folder outside, which a link inside the planted one points into
};

TEST_P(DataFolderSweepTest, RemovesOnlyItsUsersFoldersOfEndedProcesses) {
    const SweepCase& row = GetParam();
    if (row.other_user && ::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a folder away";
    }
    const fs::path temp = fs::temp_directory_path();
    const pid_t ended = ended_process_pid();
    ASSERT_GT(ended, 0);
    const std::string unique = std::to_string(::getpid()) + std::to_string(std::rand());
    switch (row.owner) {
        case Owner::dead_process:
            planted_ = temp / ("eci-espeak-" + std::to_string(ended) + "-" + unique);
            break;
        case Owner::live_process:
            planted_ = temp / ("eci-espeak-" + std::to_string(::getppid()) + "-" + unique);
            break;
        case Owner::no_pid_in_name:
            planted_ = temp / ("eci-espeak-" + unique);
            break;
    }
    outside_ = temp / ("eci-sweep-outside-" + unique);
    fs::create_directories(outside_);
    std::ofstream(outside_ / "precious") << "keep me";
    const fs::path folder = row.as_link ? outside_ : planted_;
    if (row.as_link) {
        fs::create_directory_symlink(outside_, planted_);
    } else {
        fs::create_directories(folder / "voices");
        fs::create_symlink(outside_ / "precious", folder / "voices" / "link");
    }
    if (row.other_user) {
        ASSERT_EQ(::lchown(planted_.c_str(), 65534, 65534), 0);
    }

    make_own_data_folder();

    EXPECT_EQ(!fs::exists(fs::symlink_status(planted_)), row.removed);
    EXPECT_TRUE(fs::exists(outside_ / "precious")) << "the sweep followed a link";
}

INSTANTIATE_TEST_SUITE_P(
    Folders, DataFolderSweepTest,
    testing::Values(SweepCase{"DeadProcessOwnUser", Owner::dead_process, false, false, true},
                    SweepCase{"LiveProcess", Owner::live_process, false, false, false},
                    SweepCase{"DeadProcessOtherUser", Owner::dead_process, true, false, false},
                    SweepCase{"NoPidInName", Owner::no_pid_in_name, false, false, false},
                    SweepCase{"LinkToAFolder", Owner::dead_process, false, true, false}),
    [](const testing::TestParamInfo<SweepCase>& info) { return std::string(info.param.name); });

}  // namespace
