// Conversions between the three encodings the server handles: UTF-8 on the
// wire, UTF-16 for paths and text on its way to the engine, and the engine's
// own 8-bit character set for eciAddText.
#pragma once

#include <string>

#include "platform/platform.h"

namespace eci_server {

using Wide = platform::Wide;

// UTF-8 to UTF-16. Lengths are kept: an embedded U+0000 survives. Input the
// converter cannot decode raises std::range_error("bad conversion").
Wide utf8_to_wide(const std::string& text);

// UTF-16 to UTF-8, with the same failure behaviour.
std::string wide_to_utf8(const Wide& text);

// UTF-16 to the engine's character set (the system's ANSI code page on
// Windows). Characters the set lacks are replaced; never fails.
std::string wide_to_ansi(const Wide& text);

}  // namespace eci_server
