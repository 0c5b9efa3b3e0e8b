#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

#include "support/child_process.h"
#include "support/method_calls.h"

namespace {

namespace fs = std::filesystem;

// The copies made so far, in one directory under /tmp removed at exit.
class RunnableCopies {
public:
    ~RunnableCopies() {
        std::error_code ignored;
        if (!directory_.empty()) fs::remove_all(directory_, ignored);
    }
    std::string copy_of(const std::string& program) {
        std::lock_guard lock(mutex_);
        auto found = copies_.find(program);
        if (found != copies_.end()) return found->second;
        if (directory_.empty()) {
            std::string name = (fs::temp_directory_path() / "eci-runnable-XXXXXX").string();
            if (mkdtemp(name.data()) == nullptr) return program;
            directory_ = name;
            fs::permissions(directory_, fs::perms::owner_all | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read |
                                            fs::perms::others_exec);
        }
        const fs::path copy = directory_ / fs::path(program).filename();
        fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
        fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        return copies_[program] = copy.string();
    }

private:
    std::mutex mutex_;  // guards directory_ and copies_
    fs::path directory_;
    std::map<std::string, std::string> copies_;
};

RunnableCopies copies;

}  // namespace

std::string runnable_by_anyone(const std::string& program) { return copies.copy_of(program); }

ChildCall call_once_as(const std::string& uid, const std::string& target, const std::string& method,
                       const std::string& engine_path) {
    std::vector<std::string> argv;
    if (!uid.empty()) {
        argv = {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups"};
    }
    argv.insert(argv.end(), {runnable_by_anyone(ECI_CALL_ONCE), target, method, engine_path});
    const support::ChildResult run = support::run_child(argv);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    ChildCall call;
    std::istringstream lines(run.out);
    std::string word;
    lines >> word >> call.code >> word >> call.events >> word;
    std::getline(lines, call.message);
    if (!call.message.empty() && call.message.front() == ' ') call.message.erase(0, 1);
    return call;
}
