// SPDX-License-Identifier: BSD-3-Clause
// rqvplay: the command-line player. The command line is parsed into one
// record and validated first, then one command runs.
#include "cli/commands.h"
#include "cli/help.h"
#include "cli/options.h"
#include "cli/messages.h"
#include "cli/output_file.h"
#include "cli/outputs.h"
#include "cli/settings_file.h"

#include <cstdio>

namespace {

// Picks the one command to run and hands its result back as the exit status. It returns rather
// than exits, since main still has to pass that status through FinishStandardOutput.
int Run(const Options& options) {
    switch (options.command) {
        case Command::Help:
            std::fputs(UsageText().c_str(), stdout);
            std::printf("\nOutputs built in: %s.\n", BuiltOutputNames().c_str());
            return 0;
        case Command::Version: return RunVersion();
        case Command::Info: return RunInfo(options);
        case Command::Events: return RunEvents(options);
        case Command::Play: return RunPlay(options);
        case Command::ListDevices: return RunListDevices(options);
        case Command::ExportSmf: return RunExportSmf(options);
        case Command::Map: return RunMap(options);
        case Command::Scan: return RunScan(options);
        case Command::Render:
#if RQV_WITH_FLUIDSYNTH
            // A set collection option sends the whole command to the collection renderer;
            // otherwise RunRender takes it.
            return options.collection ? RunRenderCollection(options) : RunRender(options);
#else
            return UsageError("--render: this build has no synthesizer to render with");
#endif
    }
    // Every case returns, so only a command value that no case names gets here.
    return 2;
}

}  // namespace

// A parse error skips validation, so the first error found is the one reported. The settings file
// is applied only to an accepted command line, before Run reads the options.
int main(int argc, char** argv) {
    ParsedCommandLine parsed = ParseCommandLine(argc, argv);
    if (!parsed.usageError) parsed.usageError = ValidateOptions(&parsed.options);
    if (parsed.usageError) return UsageError(*parsed.usageError);
    ApplySettingsFile(&parsed.options);
    return FinishStandardOutput(Run(parsed.options));
}
