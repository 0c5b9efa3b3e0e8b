#include "server_process.h"

const std::string server_start_line = "ECI gRPC server listening on 127.0.0.1:18951\n";

support::ChildProcess start_server(const std::vector<std::string>& args,
                                   const std::vector<std::string>& prefix, const std::string& program) {
    std::vector<std::string> argv = prefix;
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return support::ChildProcess(argv);
}

std::string read_stdout(support::ChildProcess& server, std::size_t n,
                        std::chrono::milliseconds timeout) {
    server.read_until([n](const std::string& out) { return out.size() >= n; }, timeout);
    return server.out();
}
