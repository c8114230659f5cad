#pragma once

// Side-by-side measures: A and B run in alternating pairs within one run (the first of each pair
// alternates too), so that a disk or a CPU whose speed drifts during the run weighs on both alike.
// Each side reports its own duration, so that untimed preparation stays out of it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace bench {

struct Samples {
    std::vector<double> a, b, ratios;  // ratios are a/b of each pair

    static double quantile(std::vector<double> values, double q)
    {
        if (values.empty())
            return 0;
        std::sort(values.begin(), values.end());
        const double index = q * double(values.size() - 1);
        const auto low = std::size_t(index);
        const auto high = std::min(values.size() - 1, low + 1);
        return values[low] + (values[high] - values[low]) * (index - double(low));
    }
    double medianA() const { return quantile(a, 0.5); }
    double medianB() const { return quantile(b, 0.5); }
    double p99A() const { return quantile(a, 0.99); }
    double p99B() const { return quantile(b, 0.99); }
    double medianRatio() const { return quantile(ratios, 0.5); }
};

// Runs `warmup` unrecorded pairs, then `pairs` recorded ones. A side answers its measure (a
// duration in ms, or a size), or a negative value when it failed (the run then stops and the samples so far are answered).
inline Samples alternate(int pairs, int warmup, const std::function<double()> &a, const std::function<double()> &b)
{
    Samples samples;
    for (int i = 0; i < warmup + pairs; ++i) {
        double ta, tb;
        if (i % 2 == 0) {
            ta = a();
            tb = b();
        } else {
            tb = b();
            ta = a();
        }
        if (ta < 0 || tb < 0) {
            std::fprintf(stderr, "a side failed in pair %d\n", i);
            break;
        }
        if (i < warmup)
            continue;
        samples.a.push_back(ta);
        samples.b.push_back(tb);
        samples.ratios.push_back(tb > 0 ? ta / tb : 0);
    }
    return samples;
}

// One human line, and one machine line that scripts/bench collects into its table:
// ROW|name|median A|p99 A|median B|p99 B|median ratio|target ratio (0: none)|pairs
inline void report(const std::string &name, const std::string &what, const std::string &floor, const Samples &s,
                   double target, const char *unit = "ms")
{
    std::printf("%-28s %s: median %9.3f %s  p99 %9.3f %s\n", name.c_str(), what.c_str(), s.medianA(), unit, s.p99A(),
                unit);
    std::printf("%-28s %s: median %9.3f %s  p99 %9.3f %s\n", "", floor.c_str(), s.medianB(), unit, s.p99B(), unit);
    std::printf("%-28s median of %zu per-pair ratios %.3f", "", s.ratios.size(), s.medianRatio());
    if (target > 0)
        std::printf("  (target <= %.2f)", target);
    std::printf("\n");
    std::printf("ROW|%s|%.3f|%.3f|%.3f|%.3f|%.3f|%.2f|%zu\n", name.c_str(), s.medianA(), s.p99A(), s.medianB(),
                s.p99B(), s.medianRatio(), target, s.ratios.size());
    std::fflush(stdout);
}

// A latency against an absolute limit rather than a floor: LAT|name|median|p99|limit ms|samples
inline void reportLatency(const std::string &name, std::vector<double> ms, double limitMs)
{
    std::printf("%-28s median %7.3f ms  p99 %7.3f ms  max %7.3f ms  (%zu samples, limit p99 <= %.0f ms)\n",
                name.c_str(), Samples::quantile(ms, 0.5), Samples::quantile(ms, 0.99), Samples::quantile(ms, 1.0),
                ms.size(), limitMs);
    std::printf("LAT|%s|%.3f|%.3f|%.1f|%zu\n", name.c_str(), Samples::quantile(ms, 0.5), Samples::quantile(ms, 0.99),
                limitMs, ms.size());
    std::fflush(stdout);
}

// Pair counts may be lowered or raised from outside (scripts/bench --quick).
inline int count(const char *variable, int fallback)
{
    const char *value = std::getenv(variable);
    const int parsed = value ? std::atoi(value) : 0;
    return parsed > 0 ? parsed : fallback;
}

// Only the rows named in $TESSALOOM_BENCH_ONLY (names separated by commas, "drain 100,drain 1000")
// run; all of them when it is unset. For a closer look at one row, under a profiler say.
inline bool selected(const std::string &name)
{
    const char *only = std::getenv("TESSALOOM_BENCH_ONLY");
    if (!only || !*only)
        return true;
    const std::string list = std::string(",") + only + ",";
    return list.find("," + name + ",") != std::string::npos;
}

}  // namespace bench
