// A private copy of the test engine library for one test: copied into a
// fresh directory (so that its call log, counter and configuration are its
// own), loaded once more by the test to reach its control functions.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "engines/testing/test_engine_control.h"

class TestEngineLibrary {
public:
    // `source` is a built test engine library; it is copied into a new
    // directory under the system's temporary directory as `file_name`.
    explicit TestEngineLibrary(const std::string& source, const std::string& file_name = "engine.dll");
    ~TestEngineLibrary();

    const std::filesystem::path& directory() const { return directory_; }
    const std::filesystem::path& path() const { return path_; }
    // The path as a UTF-8 string, as a client sends it.
    std::string path_text() const { return path_.string(); }

    void configure(const TestEngineConfig& config) { configure_(&config); }
    TestEngineConfig config() const;
    void reset() { reset_(); }
    // The calls the engine received, one per element.
    std::vector<std::string> calls() const;
    // The calls whose text starts with `prefix`.
    std::vector<std::string> calls_starting(const std::string& prefix) const;
    bool wait_idle(int timeout_ms = 5000) { return wait_idle_(timeout_ms) == 1; }
    unsigned samples_produced() const { return samples_(); }

private:
    std::filesystem::path directory_;
    std::filesystem::path path_;
    void (*configure_)(const TestEngineConfig*) = nullptr;
    void (*get_config_)(TestEngineConfig*) = nullptr;
    void (*reset_)() = nullptr;
    std::size_t (*call_log_)(char*, std::size_t) = nullptr;
    int (*wait_idle_)(int) = nullptr;
    unsigned (*samples_)() = nullptr;
};

// A fresh empty directory under the system's temporary directory.
std::filesystem::path make_temp_directory();

// Writes `content` to `path` as raw bytes.
void write_file(const std::filesystem::path& path, const std::string& content);
// Reads the whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
