/*
 * Turns the command-line arguments into an Options value and supplies the help text. parse_options
 * walks the arguments once and treats each as text to speak, a flag or an option with a value. Two
 * lookup tables drive it: one maps flag names to bool members, the other maps option names to
 * handlers that check a value and store it. A handler reports failure through a non-empty error
 * text, which ends the parsing at once. Rules that span several options are checked only after the
 * walk.
 */
#include "client/options.h"

#include <functional>
#include <map>

namespace client {

namespace {

using eci_protocol::max_percent;
using eci_protocol::max_speed;

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller must have checked c as a digit first: any other character falls through to the last
// line and gives a meaningless number. For example, 'b' gives 1 + 10 = 11.
int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// What an option that takes a value does with it; returns an error text or "".
using ValueHandler = std::function<std::string(Options&, const std::string& name,
                                               const std::string& value)>;

// Builds one handler for several fields by capturing a pointer to the member and its upper limit.
// The lower limit of 0 needs no test, because parse_number accepts no minus sign.
ValueHandler ranged(std::optional<int> Options::*field, std::uint32_t max) {
    return [field, max](Options& options, const std::string& name, const std::string& value) {
        const auto number = parse_number(value, max);
        if (!number) {
            return name + " takes a whole number from 0 to " + std::to_string(max) + ", not '" +
                   value + "'";
        }
        options.*field = static_cast<int>(*number);
        return std::string();
    };
}

// The table is built on the first call and the same object is returned afterwards, so iterators
// from separate calls can be compared.
const std::map<std::string, ValueHandler>& value_options() {
    static const std::map<std::string, ValueHandler> handlers = {
        {"--server",
         [](Options& options, const std::string& name, const std::string& value) {
             if (!valid_server_address(value)) {
                 return name + " takes HOST:PORT (e.g. 127.0.0.1:18951), not '" + value + "'";
             }
             options.server = value;
             return std::string();
         }},
        {"--engine",
         [](Options& options, const std::string& name, const std::string& value) {
             if (value.empty()) return name + " takes the path of an engine library";
             options.engine = value;
             return std::string();
         }},
        {"--lang",
         [](Options& options, const std::string& name, const std::string& value) {
             // The limit is the full 32-bit range, so only the number's form and size are checked
             // here, not whether such a language exists.
             const auto number = parse_number(value, UINT32_MAX);
             if (!number) {
                 return name + " takes a language number, decimal or 0x hex (e.g. 0x10000), not '" +
                        value + "'";
             }
             options.language = *number;
             return std::string();
         }},
        {"--voice",
         [](Options& options, const std::string& name, const std::string& value) {
             const auto number = parse_number(value, UINT32_MAX);
             if (!number) return name + " takes a preset voice number, not '" + value + "'";
             options.voice = *number;
             return std::string();
         }},
        {"--rate", ranged(&Options::rate, max_speed)},
        {"--pitch", ranged(&Options::pitch, max_percent)},
        {"--volume", ranged(&Options::volume, max_percent)},
        {"--wav",
         [](Options& options, const std::string& name, const std::string& value) {
             if (value.empty()) return name + " takes a file name";
             options.wav_path = value;
             return std::string();
         }},
    };
    return handlers;
}

const std::map<std::string, bool Options::*>& flag_options() {
    static const std::map<std::string, bool Options::*> flags = {
        {"--raw", &Options::raw},
        {"--marks", &Options::marks},
        {"--help", &Options::help},
        {"-h", &Options::help},
    };
    return flags;
}

}  // namespace

// Gives nullopt for empty text, a sign, a space, any other non-digit, or a value above max.
// "0x10000" gives 65536.
std::optional<std::uint32_t> parse_number(std::string_view text, std::uint32_t max) {
    int base = 10;
    // Needs a digit after the prefix: a bare "0x" stays decimal and is refused at the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        const bool digit = base == 16 ? is_hex_digit(c) : (c >= '0' && c <= '9');
        if (!digit) return std::nullopt;
        value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit_value(c));
        // Tested after each digit, not once at the end: value stays within 32 bits before the next
        // step, so the 64-bit arithmetic cannot wrap however long the text is.
        if (value > max) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Checks the form only; nothing is resolved or connected to. A "unix:" address needs at least one
// character after the prefix.
bool valid_server_address(std::string_view address) {
    if (address.rfind("unix:", 0) == 0) return address.size() > 5;
    // The last colon separates the port, so "[::1]:18951" splits into "[::1]" and "18951".
    const auto colon = address.rfind(':');
    // Refusing a colon at position 0 also ensures that host is not empty when front() reads it.
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view host = address.substr(0, colon);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return false;
    } else if (host.find(':') != std::string_view::npos) {
        return false;  // a bare IPv6 address needs brackets
    }
    const std::string_view port = address.substr(colon + 1);
    // Plain decimal: no leading zero, so no hex either.
    if (port.size() > 5 || (port.size() > 1 && port[0] == '0')) return false;
    // An empty port passes the test above and is refused here, as parse_number gives nullopt; a
    // lone "0" parses and is refused by the comparison with 0.
    const auto number = parse_number(port, 65535);
    return number && *number != 0;
}

// Stops at the first error, leaving in options whatever was stored before it. When a value option
// is repeated, the last one wins.
ParseResult parse_options(const std::vector<std::string>& args) {
    ParseResult result;
    Options& options = result.options;
    bool options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An empty argument and a lone "-" count as text. After "--" everything does, even a
        // second "--".
        if (options_ended || arg.empty() || arg[0] != '-' || arg == "-") {
            options.text.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        std::string name = arg;
        std::optional<std::string> inline_value;
        // Splits at the first '=' only, so "--wav=a=b.wav" names the file "a=b.wav". Short options
        // are not split: "-h=1" is looked up whole and is unknown.
        if (const auto eq = arg.find('='); eq != std::string::npos && arg.rfind("--", 0) == 0) {
            name = arg.substr(0, eq);
            inline_value = arg.substr(eq + 1);
        }
        if (const auto flag = flag_options().find(name); flag != flag_options().end()) {
            if (inline_value) {
                result.error = name + " takes no value";
                return result;
            }
            options.*(flag->second) = true;
            continue;
        }
        const auto handler = value_options().find(name);
        if (handler == value_options().end()) {
            result.error = "unknown option " + name;
            return result;
        }
        std::string value;
        // An inline value may be empty, as in "--wav="; it still counts as given, and the handler
        // decides whether to accept it.
        if (inline_value) {
            value = *inline_value;
        } else if (i + 1 < args.size()) {
            // Takes the next argument whatever it looks like and steps over it, so in "--wav
            // --raw" the file name is "--raw" and the flag is not set.
            value = args[++i];
        } else {
            result.error = name + " needs a value";
            return result;
        }
        if (std::string error = handler->second(options, name, value); !error.empty()) {
            result.error = error;
            return result;
        }
    }
    // Help needs no audio destination, so it skips the checks below. An error met during the walk
    // has already returned, even if --help came first.
    if (options.help) return result;
    // An empty wav_path can stand for "not given" because the --wav handler refuses an empty name.
    if (options.wav_path.empty() && !options.raw) {
        result.error = "say where the audio goes: --wav FILE or --raw";
    } else if (!options.wav_path.empty() && options.raw) {
        result.error = "--wav and --raw exclude each other";
    }
    return result;
}

// The ranges and defaults here are plain text, not derived from max_speed, max_percent or Options,
// so they must be changed along with them.
std::string usage_text() {
    return R"(Usage: eci-say [options] [TEXT...]
Speaks TEXT (or, without TEXT, standard input) through an eci-server and
writes the audio (16-bit mono PCM, 11025 Hz) to a WAV file or to standard output.

Options:
  --wav FILE      write a WAV file
  --raw           write raw PCM (16-bit little-endian mono) to standard output
  --server ADDR   address of the server (default 127.0.0.1:18951)
  --engine PATH   engine library for the server to load
                  (default: engines/libeci-espeak.so beside eci-say)
  --lang N        language number, decimal or 0x hex (default 0x10000,
                  American English; e.g. 0x20000 Spanish, 0x30000 French,
                  0x40000 German)
  --voice N       copy preset voice N onto the voice used
  --rate N        speed, 0-250
  --pitch N       pitch baseline, 0-100
  --volume N      volume, 0-100
  --marks         print "mark N at SECONDS s" as each sentence ends (to
                  standard output, or to standard error with --raw)
  -h, --help      show this text

Ctrl-C stops the speech and keeps the audio received so far.
Exit status: 0 done, 1 local error (file, output), 2 bad arguments,
3 no server at the address, 4 Init failed, 5 other call failure,
130 stopped by Ctrl-C.
Start a server with: build/eci-server
)";
}

}  // namespace client
