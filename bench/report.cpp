// The result rows: a table for people, JSON for scripts.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "bench.h"

namespace bench {
namespace {

std::vector<Row> rows;

}  // namespace

void add_row(Row row) { rows.push_back(std::move(row)); }

std::string format_value(const std::optional<double>& v) {
    if (!v) return "-";
    char text[32];
    const double a = std::abs(*v);
    if (a >= 1000) std::snprintf(text, sizeof text, "%.0f", *v);
    else if (a >= 10) std::snprintf(text, sizeof text, "%.1f", *v);
    else std::snprintf(text, sizeof text, "%.3f", *v);
    return text;
}

void print_table() {
    std::printf("\n%-28s %-34s %11s %11s %11s %11s  %s\n", "figure", "measure", "server",
                "direct", "bare-gRPC", "espeak-ng", "target");
    std::string last_figure;
    for (const Row& row : rows) {
        if (row.figure != last_figure) std::printf("%s\n", std::string(140, '-').c_str());
        const std::string figure = row.figure == last_figure ? "" : row.figure;
        last_figure = row.figure;
        std::string target = row.target;
        if (row.met) target += *row.met ? "  [met]" : "  [MISSED]";
        if (!row.note.empty()) target += (target.empty() ? "" : "  ") + ("(" + row.note + ")");
        std::printf("%-28s %-34s %11s %11s %11s %11s  %s\n", figure.c_str(),
                    (row.measure + " [" + row.unit + "]").c_str(), format_value(row.server).c_str(),
                    format_value(row.direct).c_str(), format_value(row.bare).c_str(),
                    format_value(row.command).c_str(), target.c_str());
    }
    std::fflush(stdout);
}

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) {
            out += ' ';
            continue;
        }
        out += c;
    }
    return out + "\"";
}

std::string json_number(const std::optional<double>& v) {
    if (!v) return "null";
    std::ostringstream out;
    out.precision(6);
    out << *v;
    return out.str();
}

void write_json(const std::string& path, const Options& options, double seconds) {
    std::ofstream out(path);
    out << "{\n  \"utterances\": " << options.utterances << ",\n  \"stop_trials\": "
        << options.stop_trials << ",\n  \"throughput_mib\": " << options.throughput_mib
        << ",\n  \"quick\": " << (options.quick ? "true" : "false")
        << ",\n  \"run_seconds\": " << json_number(seconds) << ",\n  \"rows\": [\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        out << "    {\"figure\": " << json_string(r.figure) << ", \"measure\": " << json_string(r.measure)
            << ", \"unit\": " << json_string(r.unit) << ", \"server\": " << json_number(r.server)
            << ", \"direct\": " << json_number(r.direct) << ", \"bare\": " << json_number(r.bare)
            << ", \"command\": " << json_number(r.command) << ", \"target\": " << json_string(r.target)
            << ", \"met\": " << (r.met ? (*r.met ? "true" : "false") : "null")
            << ", \"note\": " << json_string(r.note) << "}" << (i + 1 < rows.size() ? "," : "") << "\n";
    }
    out << "  ]\n}\n";
}

}  // namespace bench
