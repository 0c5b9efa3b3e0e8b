// The result rows: a table for people, JSON for scripts.
#include <cmath>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "bench.h"

namespace bench {
namespace {

// Rows stay in memory in the order they were added, and both outputs keep that order.
std::vector<Row> rows;

}  // namespace

void add_row(Row row) { rows.push_back(std::move(row)); }

// Keeps fewer decimals as values grow, so columns stay narrow: 1234.6 gives "1235", 12.34 gives
// "12.3" and 0.5 gives "0.500". A missing value gives "-", which keeps it apart from a measured
// zero.
std::string format_value(const std::optional<double>& v) {
    if (!v) return "-";
    char text[32];
    // The size alone picks the format, so -12.34 is printed like 12.34.
    const double a = std::abs(*v);
    if (a >= 1000) std::snprintf(text, sizeof text, "%.0f", *v);
    else if (a >= 10) std::snprintf(text, sizeof text, "%.1f", *v);
    else std::snprintf(text, sizeof text, "%.3f", *v);
    return text;
}

void print_table() {
    std::printf("\n%-28s %-34s %11s %11s %11s %11s %11s  %s\n", "figure", "measure", "server", "direct",
                "sync", "bare-gRPC", "espeak-ng", "target");
    std::string last_figure;
    for (const Row& row : rows) {
        // Compares with the previous row only, so the rows of one figure must be added one after
        // another; otherwise its rule and name are printed again.
        if (row.figure != last_figure) std::printf("%s\n", std::string(152, '-').c_str());
        const std::string figure = row.figure == last_figure ? "" : row.figure;
        last_figure = row.figure;
        std::string target = row.target;
        // Two questions: whether the row has a verdict at all, then what it is. A row without one
        // shows just its target.
        if (row.met) target += *row.met ? "  [met]" : "  [MISSED]";
        if (!row.note.empty()) target += (target.empty() ? "" : "  ") + ("(" + row.note + ")");
        std::printf("%-28s %-34s %11s %11s %11s %11s %11s  %s\n", figure.c_str(),
                    (row.measure + " [" + row.unit + "]").c_str(), format_value(row.server).c_str(),
                    format_value(row.direct).c_str(), format_value(row.sync).c_str(),
                    format_value(row.bare).c_str(), format_value(row.command).c_str(), target.c_str());
    }
    std::fflush(stdout);
}

namespace {

// A measured value, or null when the row has none.
nlohmann::ordered_json optional_json(const auto& value) {
    // Both branches are spelled out as JSON values because the conditional operator needs a common
    // type. Serves the optional numbers and the optional verdict alike.
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

void write_json(const std::string& path, const Options& options, double seconds) {
    // The ordered variant writes keys in the order given here instead of sorting them.
    nlohmann::ordered_json document = {
        {"utterances", options.utterances},
        {"stop_trials", options.stop_trials},
        {"paced_trials", options.paced_trials},
        {"throughput_mib", options.throughput_mib},
        {"quick", options.quick},
        {"run_seconds", seconds},
        {"rows", nlohmann::ordered_json::array()},
    };
    for (const Row& r : rows) {
        document["rows"].push_back({
            {"figure", r.figure},
            {"measure", r.measure},
            {"unit", r.unit},
            {"server", optional_json(r.server)},
            {"direct", optional_json(r.direct)},
            {"sync", optional_json(r.sync)},
            {"bare", optional_json(r.bare)},
            {"command", optional_json(r.command)},
            {"target", r.target},
            {"met", optional_json(r.met)},
            {"note", r.note},
        });
    }
    // With the replace handler, text that is not valid UTF-8 gets replacement characters; the
    // default handler would throw. The temporary stream is flushed and closed at the end of the
    // statement.
    std::ofstream(path) << document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
                        << "\n";
}

}  // namespace bench
