/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <cmath>
#include <cstdint>

// A fade on an output that has no gain of its own (an external MIDI port):
// the channel volume (controller 7) of every channel in use, scaled from
// the value the song last sent it. Volume changes the song sends during
// the fade are scaled as they pass.
struct ChannelVolumeFade {
    std::uint8_t songVolume[16];  // as the song set it last; 100, the GM default, before
    std::uint8_t sentVolume[16];  // what the port has; UNKNOWN_VOLUME when not known
    bool used[16];                // the channel has had a message
    double gain;
};

inline constexpr std::uint8_t UNKNOWN_VOLUME = 0xFF;

inline void ClearChannelVolumes(ChannelVolumeFade* f) {
    for (int ch = 0; ch < 16; ++ch) {
        f->songVolume[ch] = 100;
        f->sentVolume[ch] = UNKNOWN_VOLUME;
        f->used[ch] = false;
    }
    f->gain = 1.0;
}

// At most 127: a listener's volume above 100 % cannot go past the top.
inline std::uint8_t ScaledVolume(std::uint8_t volume, double gain) {
    long scaled = std::lround(volume * gain);
    return static_cast<std::uint8_t>(scaled < 0 ? 0 : scaled > 127 ? 127 : scaled);
}

// A short message on its way to the port (status | data1 << 8 | data2 <<
// 16): the message to send in its place.
inline std::uint32_t PassChannelMessage(ChannelVolumeFade* f, std::uint32_t message) {
    std::uint32_t status = message & 0xFFu;
    if (status < 0x80 || status >= 0xF0) return message;
    int ch = static_cast<int>(status & 0x0Fu);
    f->used[ch] = true;
    if ((status & 0xF0u) != 0xB0 || ((message >> 8) & 0x7Fu) != 7) return message;
    f->songVolume[ch] = static_cast<std::uint8_t>((message >> 16) & 0x7Fu);
    f->sentVolume[ch] = ScaledVolume(f->songVolume[ch], f->gain);
    return (message & 0xFFFFu) | (static_cast<std::uint32_t>(f->sentVolume[ch]) << 16);
}

// After a system-exclusive message (a reset among them may have set the
// device's volumes back) the next level sends every channel's volume.
inline void ForgetSentVolumes(ChannelVolumeFade* f) {
    for (int ch = 0; ch < 16; ++ch) f->sentVolume[ch] = UNKNOWN_VOLUME;
}

// The fade's new level: sends a volume change to each channel in use
// whose scaled volume differs from what the port has.
template <typename Send>
void SetChannelVolumeGain(ChannelVolumeFade* f, double gain, Send send) {
    f->gain = gain;
    for (std::uint32_t ch = 0; ch < 16; ++ch) {
        if (!f->used[ch]) continue;
        std::uint8_t volume = ScaledVolume(f->songVolume[ch], gain);
        if (volume == f->sentVolume[ch]) continue;
        f->sentVolume[ch] = volume;
        send(0xB0u | ch | (7u << 8) | (static_cast<std::uint32_t>(volume) << 16));
    }
}
