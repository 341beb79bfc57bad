// SPDX-License-Identifier: BSD-3-Clause
// ALSA sequencer ports as MIDI outputs: events go direct, unqueued, from
// a client of our own to the chosen port.
#include "platform/posix/alsa_port.h"

#include "platform/channel_volume.h"

#include <alsa/asoundlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A copy of one destination's address and name, so that a listing stays usable after the sequencer
// handle and the query records behind it are gone.
struct AlsaPort {
    int client;
    int port;
    char name[MIDI_DEVICE_NAME_SIZE];
};

void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}

// A container may have no sequencer: that is no error to print.
snd_seq_t* OpenSequencer() {
    // The handler must be in place before the open, since it is the failing open that would print.
    snd_lib_error_set_handler(QuietAlsa);
    snd_seq_t* seq = nullptr;
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_OUTPUT, 0) < 0) return nullptr;
    return seq;
}

std::vector<AlsaPort> ListPorts() {
    std::vector<AlsaPort> ports;
    snd_seq_t* seq = OpenSequencer();
    if (!seq) return ports;
    int self = snd_seq_client_id(seq);
    snd_seq_client_info_t* client = nullptr;
    snd_seq_port_info_t* port = nullptr;
    snd_seq_client_info_malloc(&client);
    snd_seq_port_info_malloc(&port);
    // The query gives the next client above the number held in the record, so -1 makes client 0
    // the first candidate. The port query below starts the same way for each client.
    snd_seq_client_info_set_client(client, -1);
    constexpr unsigned wanted = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
    while (snd_seq_query_next_client(seq, client) >= 0) {
        int id = snd_seq_client_info_get_client(client);
        if (id == SND_SEQ_CLIENT_SYSTEM || id == self) continue;
        snd_seq_port_info_set_client(port, id);
        snd_seq_port_info_set_port(port, -1);
        while (snd_seq_query_next_port(seq, port) >= 0) {
            unsigned caps = snd_seq_port_info_get_capability(port);
            // OpenAlsaPort reaches the port through a subscription, so the port must allow
            // subscribed writing as well as plain writing.
            if ((caps & wanted) != wanted || (caps & SND_SEQ_PORT_CAP_NO_EXPORT)) continue;
            AlsaPort p{id, snd_seq_port_info_get_port(port), {}};
            // The record was zero-filled and the last byte is left out of the copy, so the name is
            // terminated: one of 40 characters keeps 31. AlsaPortName copies the whole array and
            // relies on that.
            std::strncpy(p.name, snd_seq_port_info_get_name(port), MIDI_DEVICE_NAME_SIZE - 1);
            ports.push_back(p);
        }
    }
    snd_seq_port_info_free(port);
    snd_seq_client_info_free(client);
    snd_seq_close(seq);
    return ports;
}

struct AlsaOutput {
    snd_seq_t* seq;
    snd_midi_event_t* encoder;
    int port;
    // The song's channel volumes, scaled by the listener's volume and by
    // a fade's level: a port has no gain of its own.
    ChannelVolumeFade volumes;
    double fadeGain;
    std::uint32_t volume;  // the listener's, in percent, as last applied
};

// The event goes to whatever is subscribed to our own port, which is the connection OpenAlsaPort
// made. It passes no queue and no output buffer, so its timing is the moment of this call.
void Send(AlsaOutput* out, snd_seq_event_t* ev) {
    snd_seq_ev_set_source(ev, static_cast<unsigned char>(out->port));
    snd_seq_ev_set_subs(ev);
    snd_seq_ev_set_direct(ev);
    snd_seq_event_output_direct(out->seq, ev);
}

void SendShort(AlsaOutput* out, std::uint32_t message) {
    const unsigned char bytes[3] = {static_cast<unsigned char>(message), static_cast<unsigned char>(message >> 8),
                                    static_cast<unsigned char>(message >> 16)};
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    // A fresh start for each message, so that no running status or half message is left from the
    // one before.
    snd_midi_event_reset_encode(out->encoder);
    for (unsigned char b : bytes) {
        // The encoder answers 1 as soon as a message is complete, and the bytes after that are not
        // fed. For 0x0005C0, a program change, the event is ready at 05, and the unused 00 is not
        // taken for another one.
        if (snd_midi_event_encode_byte(out->encoder, b, &ev) == 1) {
            Send(out, &ev);
            return;
        }
    }
}

// The listener's volume and the fade's level together.
double Gain(const AlsaOutput* out) { return out->fadeGain * static_cast<double>(out->volume) / 100.0; }

void AlsaShort(void* context, std::uint32_t message) {
    auto* out = static_cast<AlsaOutput*>(context);
    // A new listener's volume is noticed here, when the next message passes. The channels in use
    // are brought to it first, and then the message itself is scaled with the same gain: 50 %
    // without a fade turns a volume of 100 into 50.
    std::uint32_t volume = MidiOutputVolume();
    if (volume != out->volume) {
        out->volume = volume;
        SetChannelVolumeGain(&out->volumes, Gain(out), [out](std::uint32_t m) { SendShort(out, m); });
    }
    SendShort(out, PassChannelMessage(&out->volumes, message));
}

// A fade ramps each channel's volume down from what the song set it to.
// A level given again at once carries a change of the listener's volume.
void AlsaLevel(void* context, double gain, std::uint64_t) {
    auto* out = static_cast<AlsaOutput*>(context);
    out->fadeGain = gain;
    out->volume = MidiOutputVolume();
    SetChannelVolumeGain(&out->volumes, Gain(out), [out](std::uint32_t message) { SendShort(out, message); });
}

void AlsaSysex(void* context, const std::uint8_t* bytes, std::uint32_t size) {
    auto* out = static_cast<AlsaOutput*>(context);
    ForgetSentVolumes(&out->volumes);
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    snd_seq_ev_set_sysex(&ev, size, const_cast<std::uint8_t*>(bytes));
    Send(out, &ev);
}

void ReleaseAlsa(void* context) {
    auto* out = static_cast<AlsaOutput*>(context);
    // The device keeps its settings for whoever plays next: the volumes
    // a fade lowered go back to the song's.
    if (out->volumes.gain != 1.0) {
        // This must come before the encoder and the sequencer are released, as SendShort uses
        // both. A gain of 1.0 takes out the listener's volume along with the fade.
        SetChannelVolumeGain(&out->volumes, 1.0, [out](std::uint32_t message) { SendShort(out, message); });
    }
    snd_midi_event_free(out->encoder);
    snd_seq_close(out->seq);
    delete out;
}

std::uint32_t AlsaPortCount() { return static_cast<std::uint32_t>(ListPorts().size()); }

bool AlsaPortName(std::uint32_t index, char* name) {
    // The ports are listed anew on each call, so an index means the same port only while the
    // system's ports stay as they are.
    std::vector<AlsaPort> ports = ListPorts();
    if (index >= ports.size()) return false;
    std::memcpy(name, ports[index].name, MIDI_DEVICE_NAME_SIZE);
    return true;
}

std::uint32_t OpenAlsaPort(std::uint32_t index, MidiOutput* output) {
    std::vector<AlsaPort> ports = ListPorts();
    if (index >= ports.size()) return MMSYSERR_BADDEVICEID;
    snd_seq_t* seq = OpenSequencer();
    if (!seq) {
        SetMidiOutputError("the ALSA sequencer could not be opened");
        return MMSYSERR_ALLOCATED;
    }
    snd_seq_set_client_name(seq, "rqvplay");
    int port = snd_seq_create_simple_port(seq, "out", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                          SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    // A failed port creation hands its negative code on as the result of the connection, so that
    // one check and one error text serve both.
    int connected = port < 0 ? port : snd_seq_connect_to(seq, port, ports[index].client, ports[index].port);
    snd_midi_event_t* encoder = nullptr;
    if (connected < 0 || snd_midi_event_new(16, &encoder) < 0) {
        std::string text = std::string("ALSA port ") + ports[index].name + ": " +
                           (connected < 0 ? snd_strerror(connected) : "no event encoder");
        SetMidiOutputError(text.c_str());
        snd_seq_close(seq);
        return MMSYSERR_ALLOCATED;
    }
    auto* out = new AlsaOutput{seq, encoder, port, {}, 1.0, MidiOutputVolume()};
    // Clearing sets the gain to 1.0, so the real gain is stored after it. No channel is in use
    // yet, and so there is nothing to send.
    ClearChannelVolumes(&out->volumes);
    out->volumes.gain = Gain(out);
    // Owned by the stream from here: ReleaseAlsa frees it once it closes.
    // NOLINTNEXTLINE(clang-analyzer-cplusplus.NewDeleteLeaks)
    *output = LiveMidiOutput({out, AlsaShort, AlsaSysex, nullptr, nullptr, nullptr, AlsaLevel}, ReleaseAlsa);
    return MMSYSERR_NOERROR;
}

}  // namespace

const MidiOutputDriver alsaPortDriver{"ALSA sequencer ports", AlsaPortCount, AlsaPortName, OpenAlsaPort};
