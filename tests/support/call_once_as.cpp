#include <gtest/gtest.h>

#include <sstream>

#include "child_process.h"
#include "support/method_calls.h"

ChildCall call_once_as(const std::string& uid, const std::string& target, const std::string& method,
                       const std::string& engine_path) {
    std::vector<std::string> argv;
    if (!uid.empty()) {
        argv = {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups"};
    }
    argv.insert(argv.end(), {ECI_CALL_ONCE, target, method, engine_path});
    const ChildResult run = run_child(argv);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    ChildCall call;
    std::istringstream lines(run.out);
    std::string word;
    lines >> word >> call.code >> word >> call.events >> word;
    std::getline(lines, call.message);
    if (!call.message.empty() && call.message.front() == ' ') call.message.erase(0, 1);
    return call;
}
