// Fuzzes the rewriting of the engine's configuration file.
//
// Input layout (kept simple so seeds can be written by hand):
//   byte 0           length L of the replacement (taken modulo 65)
//   bytes 1..L       the replacement handed to relocated_config
//   next byte        length N of the library's file name (modulo 17)
//   next N bytes     the file name, each byte mapped onto a small alphabet
//   the rest         the content of the configuration file
//
// Checked for every input:
//   - relocated_config never crashes, and when it rewrites, the result is the
//     content with only the bytes strictly between a backslash and the first
//     "\sonorital\" replaced: everything up to that backslash and everything
//     from the pattern on is unchanged; it rewrites exactly when the rule
//     finds a pattern, a colon at index 2 or later and a backslash before it,
//     with no line break in between;
//   - relocate_engine_config on a real file writes that file and nothing
//     else: every other file of the scratch tree keeps its bytes, no file is
//     created or removed, and the file ends with the content relocated_config
//     gives (or its old content when it gives nothing).
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include <signal.h>
#include <unistd.h>

#include "binding/config_relocation.h"
#include "binding/loader.h"
#include "binding/text_conversion.h"

using namespace eci_server;

namespace fs = std::filesystem;

namespace {

const std::string pattern = "\\sonorital\\";

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "relocation_fuzzer: %s\n", what);
    std::abort();
}

// What the rewrite must be, worked out from the rule directly.
std::optional<std::string> expected_relocation(const std::string& content,
                                               const std::string& replacement) {
    const auto pos = content.find(pattern);
    if (pos == std::string::npos) return std::nullopt;
    std::size_t colon = std::string::npos;
    for (std::size_t i = 0; i <= pos; ++i) {
        if (content[i] == ':') colon = i;
    }
    if (colon == std::string::npos || colon < 2) return std::nullopt;
    std::size_t start = std::string::npos;
    for (std::size_t i = 0; i <= colon; ++i) {
        if (content[i] == '\\') start = i;
    }
    if (start == std::string::npos) return std::nullopt;
    for (std::size_t i = start + 1; i < pos; ++i) {
        if (content[i] == '\r' || content[i] == '\n') return std::nullopt;
    }
    return content.substr(0, start + 1) + replacement + content.substr(pos);
}

void check_pure(const std::string& content, const std::string& replacement) {
    const std::optional<std::string> result = relocated_config(content, replacement);
    const std::optional<std::string> expected = expected_relocation(content, replacement);
    if (result.has_value() != expected.has_value()) fail("rewrites when the rule says otherwise");
    if (!result) return;

    // Independently of the rule: only the span after a backslash and before
    // the first pattern may change.
    const auto pos = content.find(pattern);
    const std::size_t tail = content.size() - pos;
    if (result->size() < tail + replacement.size()) fail("result too short");
    const std::size_t kept = result->size() - tail - replacement.size();
    if (kept == 0 || kept > pos) fail("rewritten span does not end at the pattern");
    if (content[kept - 1] != '\\') fail("rewritten span does not start after a backslash");
    if (result->compare(0, kept, content, 0, kept) != 0) fail("bytes before the span changed");
    if (result->compare(kept, replacement.size(), replacement) != 0) fail("replacement not inserted");
    if (result->compare(kept + replacement.size(), tail, content, pos, tail) != 0) {
        fail("bytes from the pattern on changed");
    }
    if (*result != *expected) fail("result differs from the rule");
}

// A scratch tree for this process: root/a/b holds the library's directory,
// with neighbours above and beside it that must never change. It lives in
// memory where the system offers a tmpfs, which makes the runs much faster.
const fs::path& scratch_root() {
    static const fs::path root = [] {
        std::error_code error;
        const fs::path base =
            fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
        const std::string prefix = "eci-relocation-fuzz-";
        // libFuzzer ends a run without running exit handlers: trees left by
        // runs whose process is gone are removed here instead.
        for (const auto& entry : fs::directory_iterator(base, error)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(prefix, 0) != 0) continue;
            const long pid = std::atol(name.c_str() + prefix.size());
            if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
                fs::remove_all(entry.path(), error);
            }
        }
        fs::path dir = base / (prefix + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "a" / "b");
        return dir;
    }();
    return root;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::map<fs::path, std::string> snapshot(const fs::path& root) {
    std::map<fs::path, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) files[entry.path()] = read_file(entry.path());
    }
    return files;
}

// The file name's alphabet: plain letters, a dot, a backslash (an ordinary
// byte in a POSIX name, a separator to directory_of) and a non-ASCII letter.
Wide file_name_from(const std::string& bytes) {
    static const char16_t alphabet[] = u"abcxyzABC019._-\\\u00e9\u4e2d";
    constexpr std::size_t letters = sizeof alphabet / sizeof alphabet[0] - 1;
    Wide name;
    for (const char byte : bytes)
        name += alphabet[static_cast<unsigned char>(byte) % letters];
    if (name.empty() || name == u"." || name == u"..") name = u"engine.dll";
    return name;
}

// The files that sit in the tree besides the configuration file.
const std::map<fs::path, std::string>& neighbours() {
    static const std::map<fs::path, std::string> files = {
        {scratch_root() / "top.ini", "[top]\nFile=\\\\?\\C:\\x\\sonorital\\t\n"},
        {scratch_root() / "a" / "neighbour.ini", "File=\\\\?\\C:\\y\\sonorital\\n\n"},
        {scratch_root() / "a" / "b" / "other.ini", "File=\\\\?\\C:\\z\\sonorital\\o\n"},
    };
    return files;
}

void check_file(const Wide& file_name, const std::string& content) {
    const fs::path root = scratch_root();
    const fs::path library_dir = root / "a" / "b";

    const Wide dll_path = library_dir.u16string() + u"/" + file_name;
    Wide config = dll_path;
    config.replace(config.size() - 3, 3, u"ini");
    const fs::path config_path(config);
    // The configuration file's path may land anywhere in the tree (a name
    // shorter than three characters eats into the directory); it must stay
    // inside the tree so that the snapshot sees every change.
    const fs::path parent = config_path.parent_path();
    if (parent != root && parent != root / "a" && parent != library_dir) return;
    if (fs::is_directory(config_path)) return;

    for (const auto& [path, text] : neighbours())
        write_file(path, text);
    write_file(config_path, content);
    const auto before = snapshot(root);
    relocate_engine_config(dll_path);
    auto after = snapshot(root);

    const std::string replacement = wide_to_utf8(directory_of(dll_path)) + "\\";
    const std::string expected = relocated_config(content, replacement).value_or(content);
    const auto it = after.find(config_path);
    if (it == after.end()) fail("configuration file disappeared");
    if (it->second != expected) fail("configuration file has unexpected content");
    after.erase(it);
    auto others = before;
    others.erase(config_path);
    if (after != others) fail("a file other than the configuration file changed");
    fs::remove(config_path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t* const end = data + size;
    const auto take = [&](std::size_t wanted) {
        const std::size_t n = std::min<std::size_t>(wanted, static_cast<std::size_t>(end - data));
        const std::uint8_t* start = data;
        data += n;
        return std::string(reinterpret_cast<const char*>(start), n);
    };
    const std::string replacement = data < end ? take(*data++ % 65) : std::string();
    const std::string name_bytes = data < end ? take(*data++ % 17) : std::string();
    const std::string content = take(static_cast<std::size_t>(end - data));

    check_pure(content, replacement);
    check_file(file_name_from(name_bytes), content);
    return 0;
}
