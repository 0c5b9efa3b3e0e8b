#include "test_engine_library.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "platform/platform.h"

std::filesystem::path make_temp_directory() {
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    auto dir = std::filesystem::temp_directory_path() /
               ("eci-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir);
    return dir;
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TestEngineLibrary::TestEngineLibrary(const std::string& source, const std::string& file_name)
    : directory_(make_temp_directory()), path_(directory_ / file_name) {
    std::filesystem::copy_file(source, path_);
    // This reference is never released: the engine's threads may outlive
    // the test, and the server's own reference may be released first.
    platform::LoadFailure failure;
    platform::ModuleHandle module = platform::load_library(path_.u16string(), failure);
    if (module == nullptr) throw std::runtime_error("cannot load " + path_.string());
    const auto find = [module](const char* name) {
        void* symbol = platform::find_symbol(module, name);
        if (symbol == nullptr) throw std::runtime_error(std::string("test engine lacks ") + name);
        return symbol;
    };
    configure_ = reinterpret_cast<decltype(configure_)>(find("test_engine_configure"));
    get_config_ = reinterpret_cast<decltype(get_config_)>(find("test_engine_get_config"));
    reset_ = reinterpret_cast<decltype(reset_)>(find("test_engine_reset"));
    call_log_ = reinterpret_cast<decltype(call_log_)>(find("test_engine_call_log"));
    wait_idle_ = reinterpret_cast<decltype(wait_idle_)>(find("test_engine_wait_idle"));
    samples_ = reinterpret_cast<decltype(samples_)>(find("test_engine_samples_produced"));
}

TestEngineLibrary::~TestEngineLibrary() {
    if (wait_idle_ != nullptr) wait_idle_(5000);
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

TestEngineConfig TestEngineLibrary::config() const {
    TestEngineConfig config{};
    get_config_(&config);
    return config;
}

std::vector<std::string> TestEngineLibrary::calls() const {
    std::string log(call_log_(nullptr, 0) + 1, '\0');
    call_log_(log.data(), log.size());
    log.resize(log.size() - 1);
    std::vector<std::string> lines;
    std::stringstream stream(log);
    std::string line;
    while (std::getline(stream, line))
        lines.push_back(line);
    return lines;
}

std::vector<std::string> TestEngineLibrary::calls_starting(const std::string& prefix) const {
    std::vector<std::string> matching;
    for (auto& call : calls()) {
        if (call.rfind(prefix, 0) == 0) matching.push_back(call);
    }
    return matching;
}
