/*
 * Reads figures about a process from the text files under /proc, opening them afresh on each call.
 * Memory and thread counts are looked up by name in the status file, while CPU time is taken by
 * position from the stat file.
 */
#include "support/process_info.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace support {
namespace {

// The value of a "Name:   value" line of /proc/PID/status; -1 when missing.
long status_field(pid_t pid, const std::string& name) {
    // For a process that is gone the open fails, the loop reads nothing and the result is -1.
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(file, line)) {
        // atol skips the blanks after the colon and stops at the unit, so "VmRSS:   1234 kB" gives
        // 1234.
        if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
    }
    return -1;
}

}  // namespace

long resident_kib(pid_t pid) { return status_field(pid, "VmRSS"); }

long peak_resident_kib(pid_t pid) { return status_field(pid, "VmHWM"); }

int thread_count(pid_t pid) { return static_cast<int>(status_field(pid, "Threads")); }

double cpu_seconds(pid_t pid) {
    // Fields 14 and 15 of /proc/PID/stat, after the parenthesised name.
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The last parenthesis is sought because the program's name may itself contain spaces and
    // parentheses.
    const auto close_paren = text.rfind(')');
    if (close_paren == std::string::npos) return 0;
    // Skips the parenthesis and the space after it, so the first word read is field 3.
    std::istringstream fields(text.substr(close_paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    // Both are in clock ticks: 250 + 50 ticks at 100 a second make 3.0 seconds.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace support
