// Percentiles of a set of timings.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

namespace bench {

// Keeps timings in the order they were added and sorts a copy for each percentile, so a query
// leaves the samples untouched and more can follow.
class Samples {
public:
    void add(double value) { values_.push_back(value); }
    void add_all(const Samples& other) {
        values_.insert(values_.end(), other.values_.begin(), other.values_.end());
    }
    bool empty() const { return values_.empty(); }
    std::size_t size() const { return values_.size(); }

    // Nearest-rank percentile, p in (0, 100]; 0 when there are no samples.
    double percentile(double p) const {
        if (values_.empty()) return 0;
        std::vector<double> sorted = values_;
        std::sort(sorted.begin(), sorted.end());
        // Ranks count from 1: of 10 samples, p = 95 gives ceil(9.5) = 10, the largest.
        const auto rank =
            static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
        // The clamp keeps p = 0 or p above 100 within the vector.
        return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
    }

private:
    std::vector<double> values_;
};

}  // namespace bench
