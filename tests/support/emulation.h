// What a run under an emulator (scripts/check-i386: the i386 build under
// qemu-i386 on a 64-bit kernel) tells the tests, through the environment:
//   ECI_TESTS_EMULATED                 the emulator, e.g. "qemu-i386 7.2.22"
//   ECI_TESTS_SIGNAL_HANDLERS_BROKEN   what the emulator was found to do
//                                      wrong with signal handlers
// The few checks that cannot be made there skip with the reason.
#pragma once

#include <cstdlib>
#include <string>

// Why the server's resident size cannot be compared in this run, or "".
inline std::string why_resident_size_is_not_the_programs() {
    const char* emulator = std::getenv("ECI_TESTS_EMULATED");
    if (emulator == nullptr || *emulator == '\0') return {};
    return std::string("under ") + emulator +
           " the resident size is mostly the emulator's own (translated code and its allocations)";
}

// Why a program with threads cannot be sent a signal it handles in this run,
// or "".
inline std::string why_signal_handlers_fail() {
    const char* found = std::getenv("ECI_TESTS_SIGNAL_HANDLERS_BROKEN");
    return found == nullptr ? std::string() : found;
}
