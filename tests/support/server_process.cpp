#include "server_process.h"

#include <cstdlib>

const std::string server_start_line = "ECI gRPC server listening on 127.0.0.1:18951\n";

namespace {

std::string from_environment(const char* variable, const std::string& otherwise) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0' ? value : otherwise;
}

}  // namespace

const std::string& server_binary() {
    static const std::string binary = from_environment("ECI_TESTS_SERVER", ECI_SERVER_BINARY);
    return binary;
}

std::string engine_for_server(const char* variable, const std::string& built) {
    return from_environment(variable, built);
}

support::ChildProcess start_server(const std::vector<std::string>& args,
                                   const std::vector<std::string>& prefix, const std::string& program) {
    std::vector<std::string> argv = prefix;
    const std::string runner = from_environment("ECI_TESTS_SERVER_RUNNER", "");
    if (!runner.empty() && program == server_binary()) argv.push_back(runner);
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return support::ChildProcess(argv);
}

std::string read_stdout(support::ChildProcess& server, std::size_t n,
                        std::chrono::milliseconds timeout) {
    server.read_until([n](const std::string& out) { return out.size() >= n; }, timeout);
    return server.out();
}
