// SPDX-License-Identifier: BSD-3-Clause
// rqvplay built without the synthesizer: live play has no audio output
// of its own (HasSynthesizer is false, and none of this is called).
#include "cli/live_audio.h"

#include "rqv/rqv.h"

bool OpenLiveAudio(const std::string&, std::string* error) {
    *error = "audio output: this build has no synthesizer";
    return false;
}
void CloseLiveAudio() {}
bool LiveAudioSilent() { return true; }
std::string LiveAudioNotice() { return ""; }
rqv_song* SwapLiveAudioSong(rqv_song* song, bool) { return song; }
int SeekLiveAudioMs(std::uint64_t, bool) { return RQV_ERROR_NOT_RENDERING; }
int PauseLiveAudio(bool) { return RQV_ERROR_NOT_RENDERING; }
int SetLiveAudioLoops(std::uint32_t) { return RQV_ERROR_NOT_RENDERING; }
int FadeLiveAudioNow(double) { return RQV_ERROR_NOT_RENDERING; }
void SetLiveAudioGain(double) {}
void PullLiveAudioFrames(float*, float*, std::size_t) {}
std::uint64_t LiveAudioFrame() { return 0; }
std::uint32_t LiveAudioTempo() { return 0; }
std::uint64_t LiveAudioEnd() { return 0; }
bool LiveAudioEnded() { return true; }
LiveAudioMoments LiveAudioMomentsSeen() { return {0, 0, 0, 0}; }
