// SPDX-License-Identifier: BSD-3-Clause
#include "cli/settings_file.h"

#include "rqv_conf.h"

#include <cstdio>

namespace {

std::optional<double> fileGain;

}  // namespace

void ApplySettingsFile(Options* options) {
    rqv_conf conf;
    rqv_conf_read(&conf);
    if (conf.problem) std::fprintf(stderr, "rqvplay: warning: %s (the line is skipped)\n", conf.problem);
    if (options->soundFont.empty() && conf.sound_font) options->soundFont = conf.sound_font;
    const bool render = options->command == Command::Render && !options->loopPoints;
    // Loops for ever is live play's own default, and no length to render.
    const bool fileLoops = conf.has_loops && conf.loops != RQV_CONF_LOOPS_FOREVER;
    // Live play fades only after a number of passes: the file's fade
    // alone leaves a looping song playing until it is stopped.
    const bool play = options->command == Command::Play && (options->loops || fileLoops);
    if (render || play) {
        if (!options->loops && fileLoops) options->loops = conf.loops;
        if (!options->fadeSeconds && conf.has_fade) options->fadeSeconds = conf.fade_seconds;
    }
    if (conf.has_gain) fileGain = conf.gain;
    if (render && !options->gain && conf.has_gain) options->gain = conf.gain;
    rqv_conf_clear(&conf);
}

std::optional<double> SettingsFileGain() { return fileGain; }
