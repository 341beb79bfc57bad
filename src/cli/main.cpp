// rqvplay: the command-line player. The command line is parsed and
// checked first, then one command runs.
#include "cli/commands.h"
#include "cli/options.h"
#include "cli/outputs.h"

#include <cstdio>

int main(int argc, char** argv) {
    ParsedCommandLine parsed = ParseCommandLine(argc, argv);
    if (parsed.usageError) return UsageError(*parsed.usageError);
    const Options& options = parsed.options;
    switch (options.command) {
        case Command::Help:
            std::fputs(UsageText(), stdout);
            std::printf("\nOutputs built in: %s.\n", BuiltOutputNames().c_str());
            return 0;
        case Command::Info: return RunInfo(options);
        case Command::Events: return RunEvents(options);
        case Command::Play: return RunPlay(options);
        case Command::ListDevices: return RunListDevices(options);
        case Command::Render:
#if RQV_WITH_FLUIDSYNTH
            return RunRender(options);
#else
            std::fputs("rqvplay: this build has no synthesizer to render with\n", stderr);
            return 2;
#endif
    }
    return 2;
}
