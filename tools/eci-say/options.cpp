/*
 * Turns the arguments of eci-say into an Options value or a one-line error, and builds the help
 * and version texts. A table of the options that take a value drives the work: CLI11 first
 * collects each raw value as a string, then the check in the table entry converts it and stores it
 * in its field. Unknown options, bad values and contradictory choices are looked for in that
 * order, and the first problem ends the parse. After an error the options may be partly filled, so
 * the error has to be looked at first.
 */
#include "tools/eci-say/options.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <utility>

#include <CLI/CLI.hpp>

namespace client {

namespace {

using eci_protocol::max_percent;
using eci_protocol::max_speed;
using eci_protocol::max_volume;

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character that passed the digit test in parse_number; anything else gives a
// meaningless number. For 'f' the result is 'f' - 'a' + 10 = 15.
int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Checks and stores the value of an option; returns an error text or "".
using ValueCheck =
    std::function<std::string(Options&, const std::string& name, const std::string& value)>;

// Builds the check for a bounded integer. The text goes through parse_number, so hexadecimal works
// too: --rate 0x50 stores 80. `max` has to fit an int, because the accepted number is cast to one.
// A refused value leaves the field unset, which stays distinct from 0.
ValueCheck ranged(std::optional<int> Options::*field, std::uint32_t max) {
    return [field, max](Options& options, const std::string& name, const std::string& value) {
        const auto number = parse_number(value, max);
        if (!number) {
            return name + " takes a whole number from 0 to " + std::to_string(max) + ", not '" + value +
                   "'";
        }
        options.*field = static_cast<int>(*number);
        return std::string();
    };
}

// The lambda keeps only the pointer `what`, so that text has to outlive the check; the string
// literals in the table do. An empty value is refused because an empty field stands for an option
// not given.
ValueCheck path(std::string Options::*field, const char* what) {
    return [field, what](Options& options, const std::string& name, const std::string& value) {
        if (value.empty()) return name + " takes " + what;
        options.*field = value;
        return std::string();
    };
}

// The options that take a value: their CLI11 names, the name errors use,
// what the value means in --help, and its check.
struct ValueOption {
    const char* names;
    const char* name;
    const char* help;
    ValueCheck check;
};

// Built on the first call and shared by later ones. parse_options pairs entry i with raw value i
// and runs the checks in this order, so of two bad values the one listed earlier here is reported,
// wherever it stood on the command line. A check has to refuse an empty value: the handling of
// "--rate=" relies on getting an error text back.
const std::vector<ValueOption>& value_options() {
    static const std::vector<ValueOption> options = {
        {"-w,--wav", "--wav", "write a WAV file; - for standard output",
         path(&Options::wav_path, "a file name")},
        {"-f,--file", "--file", "speak the text of FILE; - for standard input",
         path(&Options::text_file, "a file name")},
        {"--server", "--server", "address of the server",
         [](Options& options, const std::string& name, const std::string& value) {
             if (!valid_server_address(value)) {
                 return name + " takes HOST:PORT (e.g. 127.0.0.1:18951), not '" + value + "'";
             }
             options.server = value;
             return std::string();
         }},
        {"--engine", "--engine", "engine library for the server to load",
         path(&Options::engine, "the path of an engine library")},
        {"-l,--lang", "--lang", "language number, decimal or 0x hex",
         [](Options& options, const std::string& name, const std::string& value) {
             const auto number = parse_number(value, UINT32_MAX);
             if (!number) {
                 return name + " takes a language number, decimal or 0x hex (e.g. 0x10000), not '" +
                        value + "'";
             }
             options.language = *number;
             return std::string();
         }},
        {"-v,--voice", "--voice", "copy preset voice N onto the voice used",
         [](Options& options, const std::string& name, const std::string& value) {
             const auto number = parse_number(value, UINT32_MAX);
             if (!number) return name + " takes a preset voice number, not '" + value + "'";
             options.voice = *number;
             return std::string();
         }},
        {"-r,--rate", "--rate", "speed, 0-250", ranged(&Options::rate, max_speed)},
        {"-p,--pitch", "--pitch", "pitch baseline, 0-100", ranged(&Options::pitch, max_percent)},
        {"--volume", "--volume", "volume, 0-200 (above 100 amplifies)",
         ranged(&Options::volume, max_volume)},
    };
    return options;
}

// The option a CLI11 message is about: the text before its first colon.
std::string option_named_in(const std::string& message) { return message.substr(0, message.find(':')); }

}  // namespace

// A lone "0x" is too short for the prefix test, so it is read as decimal and refused at the 'x'.
// With a max of 250, "0xFA" gives 15 * 16 + 10 = 250 and passes, while "0xFB" gives 251 and is
// refused.
std::optional<std::uint32_t> parse_number(std::string_view text, std::uint32_t max) {
    int base = 10;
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
        // Testing after each digit keeps the sum from wrapping: before a step the value is at most
        // `max`, below 2^32, so value * 16 + 15 fits 64 bits however long the text is.
        if (value > max) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Checks the form only; no host is looked up and no socket path opened. The last colon separates
// host and port, so "::1:80" leaves the host "::1", which is refused for its colons, while
// "[::1]:80" passes.
bool valid_server_address(std::string_view address) {
    if (address.rfind("unix:", 0) == 0) return address.size() > 5;
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view host = address.substr(0, colon);
    if (host.front() == '[') {
        // Brackets with something between them take at least three characters, so "[]" is refused.
        if (host.size() < 3 || host.back() != ']') return false;
    } else if (host.find(':') != std::string_view::npos) {
        return false;  // a bare IPv6 address needs brackets
    }
    const std::string_view port = address.substr(colon + 1);
    // Plain decimal: no leading zero, so no hex either.
    if (port.size() > 5 || (port.size() > 1 && port[0] == '0')) return false;
    // An empty port, as in "host:", yields no number and is refused like port 0.
    const auto number = parse_number(port, 65535);
    return number && *number != 0;
}

ParseResult parse_options(const std::vector<std::string>& args) {
    ParseResult result;
    Options& options = result.options;

    // CLI11 reads the command line; the values are checked here, so that
    // every error names the option and says what it takes, in one line.
    CLI::App app;
    app.set_help_flag();  // --help is an ordinary flag: nothing else is checked with it
    app.allow_extras();   // unknown options are reported below, by name
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // Sized before the loop because CLI11 keeps a reference to each element until it parses;
    // growing the vector later would leave those references dangling. An element stays unset when
    // its option is not given.
    std::vector<std::optional<std::string>> values(value_options().size());
    for (std::size_t i = 0; i < value_options().size(); ++i) {
        app.add_option(value_options()[i].names, values[i])->allow_extra_args(false);
    }
    const std::pair<const char*, bool Options::*> flags[] = {
        {"--raw", &Options::raw},
        {"--marks", &Options::marks},
        {"-h,--help", &Options::help},
        {"--version", &Options::version},
    };
    // With overrides disabled, "--raw=false" makes CLI11 throw an ArgumentMismatch, handled below,
    // instead of setting the flag.
    for (const auto& [names, field] : flags) {
        app.add_flag(names, options.*field)->disable_flag_override();
    }
    app.add_option("text", options.text);

    // "--" ends the options: what follows is text, whatever it looks like.
    const auto end_of_options = std::find(args.begin(), args.end(), "--");
    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(std::make_reverse_iterator(end_of_options), args.rend());
    // `reversed` holds just what stood before "--": from -r 80 -- -x it gets "80", "-r", and "-x"
    // joins the text after the parse.
    try {
        app.parse(reversed);
    } catch (const CLI::ArgumentMismatch& e) {
        // ArgumentMismatch derives from ParseError, so this handler has to stand before the
        // general one. Its cases are told apart by the wording of CLI11's message, which ties this
        // block to the library's texts.
        const std::string message = e.what();
        if (message.find("flag override") != std::string::npos) {
            result.error = "--" + message.substr(0, message.find(' ')) + " takes no value";
            return result;
        }
        const std::string name = option_named_in(message);
        result.error = name + " needs a value";
        // "--rate=" gave an empty value: say what the option takes.
        for (const ValueOption& option : value_options()) {
            // Only the exact argument "--rate=" ahead of any "--" counts. The check then fails on
            // the empty value, stores nothing and returns its fuller message.
            if (option.name == name &&
                std::find(args.begin(), end_of_options, name + "=") != end_of_options) {
                result.error = option.check(options, name, "");
            }
        }
        return result;
    } catch (const CLI::ParseError& e) {
        result.error = e.what();
        return result;
    }
    // The + 1 steps over "--" itself and is valid only when one was found. These words go after
    // any text given earlier.
    if (end_of_options != args.end())
        options.text.insert(options.text.end(), end_of_options + 1, args.end());
    // Comes before the value checks, so an unknown option is reported ahead of a bad value.
    // "--foo=1" is named as "--foo", and a lone "-" does not count as an option.
    for (const std::string& extra : app.remaining()) {
        if (extra.size() > 1 && extra[0] == '-') {
            result.error = "unknown option " + extra.substr(0, extra.find('='));
            return result;
        }
    }
    for (std::size_t i = 0; i < value_options().size(); ++i) {
        if (!values[i]) continue;
        const ValueOption& option = value_options()[i];
        // The long name is passed whichever form was typed, so a bad -r value is reported under
        // --rate.
        if (std::string error = option.check(options, option.name, *values[i]); !error.empty()) {
            result.error = error;
            return result;
        }
    }
    // Returning before the checks on combinations lets a bare --help succeed although it names no
    // destination for the audio.
    if (options.help || options.version) return result;
    if (options.wav_path.empty() && !options.raw) {
        result.error =
            "say where the audio goes: --wav FILE or --raw (--wav - for a WAV on standard output)";
    } else if (!options.wav_path.empty() && options.raw) {
        result.error = "--wav and --raw exclude each other";
    } else if (!options.text_file.empty() && !options.text.empty()) {
        result.error = "give the text as arguments or with --file, not both";
    }
    return result;
}

std::string usage_text() {
    // The raw literal is interrupted for ECI_BUNDLED_ENGINE_FILE because macros are not expanded
    // inside it. The adjacent pieces join at compile time, so the macro has to be a string
    // literal.
    return R"(Usage: eci-say [options] [TEXT...]
Speaks TEXT (or the text of --file, or standard input) through an eci-server
and writes the audio (16-bit mono PCM, 11025 Hz) to a WAV file or to
standard output.

Options:
  -w, --wav FILE    write a WAV file; - writes it to standard output
      --raw         write raw PCM (16-bit little-endian mono) to standard output
  -f, --file FILE   speak the text of FILE; - reads standard input
      --server ADDR address of the server (default 127.0.0.1:18951)
      --engine PATH engine library for the server to load (default: the
                    bundled engine, engines/)" ECI_BUNDLED_ENGINE_FILE R"( beside eci-say)
  -l, --lang N      language number, decimal or 0x hex (default 0x10000,
                    American English; e.g. 0x20000 Spanish, 0x30000 French,
                    0x40000 German)
  -v, --voice N     copy preset voice N onto the voice used
  -r, --rate N      speed, 0-250
  -p, --pitch N     pitch baseline, 0-100
      --volume N    volume, 0-100
      --marks       print "mark N at SECONDS s" as each sentence ends (to
                    standard output, or to standard error when the audio
                    goes there)
  -h, --help        show this text
      --version     show the version

Ctrl-C stops the speech and keeps the audio received so far.
Exit status: 0 done, 1 local error (file, output), 2 bad arguments,
3 no server at the address, 4 Init failed, 5 other call failure,
6 cut short by another client (its Tts, Stop or Init), 130 stopped by Ctrl-C.
Start a server with: eci-server
)";
}

std::string version_text() { return std::string("eci-say ") + ECI_SAY_VERSION + "\n"; }

}  // namespace client
