#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tomekeep_bench {

using nlohmann::json;

struct Stat {
    double median = 0;
    double min = 0;
    size_t n = 0;
};

Stat stat_of(std::vector<double> values);

// Writes the figures either as a readable table or, with --json, as one compact JSON object
// per line. Every figure is also kept for the closing list of targets.
class Report {
public:
    explicit Report(bool json_lines) : json_(json_lines) {}

    void fact(const std::string& key, const json& value);
    void heading(const std::string& title);
    void note(const std::string& text);  // a line of the table only; stderr for --json
    void warn(const std::string& text);  // always stderr

    // kind "export": one export call by one path.
    void export_figure(json fig);
    // kind "baseline": a standard tool doing the same work.
    void baseline_figure(json fig);
    // kind "ratio": core ÷ baseline, with a target when the design sets one.
    void ratio(json fig);
    // kind "cover", "memory", "peer": other figures.
    void other(json fig, const std::string& line);

    void summary();
    size_t missed() const { return missed_; }

private:
    void emit(const json& fig);

    bool json_;
    std::vector<json> ratios_;
    size_t missed_ = 0;
};

std::string fmt_ms(double ms);
std::string fmt_bytes(double bytes);

}  // namespace tomekeep_bench
