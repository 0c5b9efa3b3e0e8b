// A process for the data folder tests: loads the bundled engine, creates an
// instance, says "ready" on its standard output, and then
//   exit   returns from main with the instance still alive;
//   wait   waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "binding/loader.h"
#include "binding/text_conversion.h"

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode != "exit" && mode != "wait") return 2;
    EntryPoints eci;
    platform::ModuleHandle module = nullptr;
    std::string error;
    if (!eci_server::load_engine_library(eci_server::utf8_to_wide(ESPEAK_ENGINE_PATH), module, eci,
                                         error)) {
        std::fprintf(stderr, "cannot load the engine: %s\n", error.c_str());
        return 1;
    }
    if (eci.eciNewEx(0x10000) == nullptr) return 1;
    std::puts("ready");
    std::fflush(stdout);
    while (mode == "wait")
        ::pause();
    return 0;
}
