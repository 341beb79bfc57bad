/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

// A benchmark measured against the reference that ran beside it.
struct RatioPair {
    std::string subject;
    std::string reference;
    std::string referenceText;  // what the reference does, for the reader
};

// Passes every report on to the reporter the command line asked for, keeps
// each benchmark's median time per iteration (or its one run), and at the
// end prints how many times its reference each subject took.
class RatioReporter : public benchmark::BenchmarkReporter {
public:
    RatioReporter(std::unique_ptr<benchmark::BenchmarkReporter> inner, std::vector<RatioPair> pairs,
                  std::ostream& summary);

    bool ReportContext(const Context& context) override;
    void ReportRuns(const std::vector<Run>& runs) override;
    void Finalize() override;

private:
    std::unique_ptr<benchmark::BenchmarkReporter> inner_;
    std::vector<RatioPair> pairs_;
    std::ostream& summary_;
    std::map<std::string, double> seconds_;
};

// The display reporter for the last --benchmark_format= argument: JSON
// when it asks for that, the console otherwise.
std::unique_ptr<benchmark::BenchmarkReporter> MakeDisplayReporter(int argc, char** argv, bool* console);
