// An iconv conversion descriptor that closes itself (POSIX only), so that
// none leaks when a conversion throws, e.g. when an allocation fails.
#pragma once

#include <iconv.h>

#include <utility>

namespace platform {

class IconvHandle {
public:
    // Opens a conversion from the character set `from` to `to`; valid()
    // tells whether iconv knows it.
    IconvHandle(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~IconvHandle() { close(); }
    IconvHandle(IconvHandle&& other) noexcept : cd_(std::exchange(other.cd_, invalid())) {}
    IconvHandle& operator=(IconvHandle&& other) noexcept {
        if (this != &other) {
            close();
            cd_ = std::exchange(other.cd_, invalid());
        }
        return *this;
    }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;

    bool valid() const { return cd_ != invalid(); }
    iconv_t get() const { return cd_; }

private:
    static iconv_t invalid() { return reinterpret_cast<iconv_t>(-1); }
    void close() {
        if (valid()) iconv_close(cd_);
        cd_ = invalid();
    }

    iconv_t cd_;
};

}  // namespace platform
