#pragma once
// A console reporter that also keeps each benchmark's figure (real time per iteration
// and its counters) for the summary table a benchmark program prints at the end.
#include <benchmark/benchmark.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace benchsupport {

class FigureReporter : public benchmark::ConsoleReporter {
public:
    struct Figure {
        double seconds = 0;  // real time per iteration
        std::map<std::string, double> counters;
        // The counter, or `absent` when the run did not report it.
        double counter(const std::string& name, double absent = 0) const {
            const auto it = counters.find(name);
            return it == counters.end() ? absent : it->second;
        }
    };

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            // With repetitions the median is kept; a single run is kept as it is.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.iterations <= 0 || run.error_occurred || (run.run_type == Run::RT_Aggregate && !median)) continue;
            // "name/argument" for a benchmark with an argument.
            const std::string name =
                run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args);
            if (!median && fromMedian.count(name)) continue;
            Figure figure;
            figure.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            for (const auto& [key, counter] : run.counters) figure.counters[key] = counter.value;
            figures[name] = figure;
            if (median) fromMedian.insert(name);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    std::map<std::string, Figure> figures;

private:
    std::set<std::string> fromMedian;
};

}  // namespace benchsupport
