// SPDX-License-Identifier: BSD-3-Clause
#include "ratio_reporter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <unistd.h>

namespace {

// Turns finished benchmark runs into seconds per iteration and those into a table of ratios.
// ReportRuns hands each batch to the inner reporter and stores one time per function name in
// seconds_; Finalize looks up both names of each pair there, so it has to come after the runs.
// MakeDisplayReporter chooses a reporter from the command line.
double SecondsPerIteration(const benchmark::BenchmarkReporter::Run& run) {
    return run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
}

}  // namespace

RatioReporter::RatioReporter(std::unique_ptr<benchmark::BenchmarkReporter> inner, std::vector<RatioPair> pairs,
                             std::ostream& summary)
    : inner_(std::move(inner)), pairs_(std::move(pairs)), summary_(summary) {}

bool RatioReporter::ReportContext(const Context& context) { return inner_->ReportContext(context); }

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
    inner_->ReportRuns(runs);
    for (const Run& run : runs) {
        if (run.error_occurred) continue;
        const std::string& name = run.run_name.function_name;
        // With repetitions the single iterations are passed over and the median counts; without
        // them no aggregate arrives, so the one iteration run stands in. Five repetitions give
        // five runs that fail the <= 1 test and one median that is kept.
        const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
        const bool onlyRun = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
        if (median || onlyRun) seconds_[name] = SecondsPerIteration(run);
    }
}

void RatioReporter::Finalize() {
    inner_->Finalize();
    std::size_t width = 0;
    for (const RatioPair& p : pairs_) width = std::max(width, p.subject.size());

    summary_ << "\nTime per iteration as a multiple of the reference run beside it"
                " (medians when repeated; below 1 is faster than the reference):\n";
    for (const RatioPair& p : pairs_) {
        auto subject = seconds_.find(p.subject);
        auto reference = seconds_.find(p.reference);
        char line[256];
        // A benchmark that was filtered out or failed has no entry, and a zero reference cannot be
        // divided by; the pair still gets its row.
        if (subject == seconds_.end() || reference == seconds_.end() || reference->second <= 0) {
            std::snprintf(line, sizeof line, "  %-*s      -    (not run)\n", static_cast<int>(width),
                          p.subject.c_str());
        } else {
            std::snprintf(line, sizeof line, "  %-*s %7.2f x  %s\n", static_cast<int>(width), p.subject.c_str(),
                          subject->second / reference->second, p.referenceText.c_str());
        }
        summary_ << line;
    }
    summary_.flush();
}

std::unique_ptr<benchmark::BenchmarkReporter> MakeDisplayReporter(int argc, char** argv, bool* console) {
    static const char flag[] = "--benchmark_format=";
    std::string format = "console";
    for (int i = 1; i < argc; ++i) {
        // Leaving the NUL out of the length makes this a prefix test, and what follows the prefix
        // is the format.
        if (std::strncmp(argv[i], flag, sizeof flag - 1) == 0) format = argv[i] + sizeof flag - 1;
    }
    *console = false;
    if (format == "json") return std::make_unique<benchmark::JSONReporter>();
    *console = true;
    return std::make_unique<benchmark::ConsoleReporter>(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Color
                                                                              : benchmark::ConsoleReporter::OO_None);
}
