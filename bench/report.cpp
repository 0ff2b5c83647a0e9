/*
 * Turns benchmark figures into output. stat_of reduces samples to minimum and median, and fmt_ms
 * and fmt_bytes choose a unit from the size of a value. Each Report method either prints a table
 * row to stdout or, in JSON mode, hands the figure to emit as one line. ratio also grades a figure
 * against its target, counts misses and stores the figure so that summary can list the targeted
 * ones at the end.
 */
#include "report.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace tomekeep_bench {

// Taken by value so the sort leaves the caller's samples in their order; no samples give n 0 and
// zeros.
Stat stat_of(std::vector<double> values) {
    Stat s;
    s.n = values.size();
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    s.min = values.front();
    const size_t mid = values.size() / 2;
    // Odd count {3,1,2} sorts to 1,2,3 with mid 1, giving median 2; even count {4,1,3,2} gives
    // (2+3)/2 = 2.5.
    s.median = values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
    return s;
}

std::string fmt_ms(double ms) {
    char buf[32];
    // Examples: 12345 prints "12.3 s", 250 prints "250 ms", 12.34 prints "12.3 ms", 1.234 prints
    // "1.23 ms".
    if (ms >= 10000)
        std::snprintf(buf, sizeof buf, "%.1f s", ms / 1000);
    else if (ms >= 100)
        std::snprintf(buf, sizeof buf, "%.0f ms", ms);
    else if (ms >= 10)
        std::snprintf(buf, sizeof buf, "%.1f ms", ms);
    else
        std::snprintf(buf, sizeof buf, "%.2f ms", ms);
    return buf;
}

std::string fmt_bytes(double bytes) {
    char buf[32];
    // Examples: 1536 prints "1.5 KiB", 3145728 prints "3.0 MiB", 512 prints "512 B".
    if (bytes >= 1024.0 * 1024)
        std::snprintf(buf, sizeof buf, "%.1f MiB", bytes / (1024.0 * 1024));
    else if (bytes >= 1024)
        std::snprintf(buf, sizeof buf, "%.1f KiB", bytes / 1024);
    else
        std::snprintf(buf, sizeof buf, "%.0f B", bytes);
    return buf;
}

// The flush after each line lets a program reading the pipe see every figure as soon as it is
// made.
void Report::emit(const json& fig) { std::cout << fig.dump() << '\n' << std::flush; }

void Report::fact(const std::string& key, const json& value) {
    if (json_) {
        emit({{"kind", "fact"}, {"key", key}, {"value", value}});
        return;
    }
    // The key with its colon is padded to 22 columns; a string value prints without JSON quotes,
    // any other value as its JSON text.
    std::printf("%-22s %s\n", (key + ":").c_str(),
                value.is_string() ? value.get<std::string>().c_str() : value.dump().c_str());
    std::fflush(stdout);
}

void Report::heading(const std::string& title) {
    if (json_) return;
    std::printf("\n== %s\n", title.c_str());
    std::fflush(stdout);
}

void Report::note(const std::string& text) {
    if (json_) {
        // In JSON mode notes go to stderr, so stdout holds only JSON lines.
        std::cerr << text << '\n';
        return;
    }
    std::printf("   %s\n", text.c_str());
    std::fflush(stdout);
}

void Report::warn(const std::string& text) { std::cerr << "WARNING: " << text << '\n'; }

void Report::export_figure(json fig) {
    fig["kind"] = "export";
    if (json_) {
        emit(fig);
        return;
    }
    // A field that is missing or not a number shows as "-" in place of a time.
    auto num = [&](const char* k) {
        return fig.contains(k) && fig[k].is_number() ? fmt_ms(fig[k].get<double>())
                                                     : std::string("-");
    };
    // Missing call or path print empty, and missing median, min or envelope print as zero.
    std::printf(
        "   %-22s %-6s median %9s  min %9s  envelope %10s  fetch %9s  open %9s  query %9s\n",
        fig.value("call", "").c_str(), fig.value("path", "").c_str(),
        fmt_ms(fig.value("median_ms", 0.0)).c_str(), fmt_ms(fig.value("min_ms", 0.0)).c_str(),
        fmt_bytes(fig.value("envelope_bytes", 0.0)).c_str(), num("fetch_ms").c_str(),
        num("open_ms").c_str(), num("query_ms").c_str());
    std::fflush(stdout);
}

void Report::baseline_figure(json fig) {
    fig["kind"] = "baseline";
    if (json_) {
        emit(fig);
        return;
    }
    std::string extra;
    // Each extra column appears only when its field is present.
    if (fig.contains("timer_ms")) extra += "  .timer real " + fmt_ms(fig["timer_ms"].get<double>());
    if (fig.contains("output_bytes"))
        extra += "  output " + fmt_bytes(fig["output_bytes"].get<double>());
    if (fig.contains("mib_per_s")) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "  %.0f MiB/s", fig["mib_per_s"].get<double>());
        extra += buf;
    }
    std::printf("   %-36s median %9s  min %9s%s\n",
                (fig.value("tool", "") + " " + fig.value("what", "")).c_str(),
                fmt_ms(fig.value("median_ms", 0.0)).c_str(),
                fmt_ms(fig.value("min_ms", 0.0)).c_str(), extra.c_str());
    std::fflush(stdout);
}

void Report::ratio(json fig) {
    fig["kind"] = "ratio";
    const double v = fig.value("value", 0.0);
    // When both targets are given, at_most decides. Example: value 0.8 with at_most 1.0 is PASS;
    // 1.2 is MISS and adds one to missed_.
    if (fig.contains("at_most") || fig.contains("at_least")) {
        const bool pass = fig.contains("at_most") ? v <= fig["at_most"].get<double>()
                                                  : v >= fig["at_least"].get<double>();
        fig["result"] = pass ? "PASS" : "MISS";
        if (!pass) ++missed_;
    } else if (!fig.contains("result")) {
        fig["result"] = "info";
    }
    // Stored before output in both modes so summary sees every ratio.
    ratios_.push_back(fig);
    if (json_) {
        emit(fig);
        return;
    }
    std::string target;
    if (fig.contains("at_most")) target = "target <= " + fig["at_most"].dump();
    // When both targets exist, the at_least text replaces the at_most text in the row.
    if (fig.contains("at_least")) target = "target >= " + fig["at_least"].dump();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    std::printf("   ratio %-52s %7s  %-15s %s\n", fig.value("name", "").c_str(), buf,
                target.c_str(), fig["result"].get<std::string>().c_str());
    std::fflush(stdout);
}

void Report::other(json fig, const std::string& line) {
    if (json_) {
        emit(fig);
        return;
    }
    std::printf("   %s\n", line.c_str());
    std::fflush(stdout);
}

void Report::summary() {
    std::vector<json> targeted;
    for (const auto& r : ratios_)
        if (r["result"] != "info") targeted.push_back(r);
    // In JSON mode every ratio was already emitted as it came, so no closing list is printed.
    if (json_) return;
    std::printf("\n== Targets\n");
    if (targeted.empty()) std::printf("   (no target was measured in this run)\n");
    for (const auto& r : targeted) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.2f", r.value("value", 0.0));
        const std::string target =
            r.contains("at_most") ? "<= " + r["at_most"].dump() : ">= " + r["at_least"].dump();
        std::printf(
            "   %-4s %-60s %7s  (%s)\n", r["result"].get<std::string>().c_str(),
            (r.value("size", "") + " " + r.value("source", "") + " " + r.value("name", "")).c_str(),
            buf, target.c_str());
    }
    std::fflush(stdout);
}

}  // namespace tomekeep_bench
