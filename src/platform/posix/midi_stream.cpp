// The MIDI stream service on Linux: each open stream is an engine playing
// to one output.
#include "platform/midi_stream.h"

#include "platform/posix/linux_midi.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

constexpr std::uint32_t MMSYSERR_BADDEVICEID = 2;
constexpr std::uint32_t MMSYSERR_ALLOCATED = 4;
constexpr std::uint32_t MMSYSERR_INVALHANDLE = 5;

struct OpenStream {
    StreamEngine* engine;
    MidiOutput output;
};

std::mutex openLock;
std::vector<OpenStream*> openStreams;

StreamEngine* EngineOf(MidiStream stream) {
    std::lock_guard<std::mutex> lock(openLock);
    auto* s = static_cast<OpenStream*>(stream);
    return std::find(openStreams.begin(), openStreams.end(), s) != openStreams.end() ? s->engine : nullptr;
}

std::uint32_t LinuxOpen(MidiStream* stream, std::uint32_t* deviceId, MidiStreamCallback callback,
                        std::uintptr_t instance) {
    std::uint32_t id = *deviceId == MIDI_MAPPER ? 0 : *deviceId;
    auto* s = new OpenStream{};
    bool opened = false;
    if (id == 0) {
        opened = OpenSynthOutput(&s->output);
    } else if (id - 1 < AlsaPortCount()) {
        opened = OpenAlsaOutput(id - 1, &s->output);
    } else {
        delete s;
        return MMSYSERR_BADDEVICEID;
    }
    if (!opened) {
        delete s;
        return MMSYSERR_ALLOCATED;
    }
    {
        // Registered first: the engine's MOM_OPEN may already use the handle.
        std::lock_guard<std::mutex> lock(openLock);
        openStreams.push_back(s);
    }
    s->engine = StreamEngineOpen(s->output.sink, s->output.clock, s, callback, instance);
    if (!s->engine) {
        {
            std::lock_guard<std::mutex> lock(openLock);
            openStreams.erase(std::find(openStreams.begin(), openStreams.end(), s));
        }
        s->output.release(s->output.context);
        delete s;
        return MMSYSERR_ALLOCATED;
    }
    StreamEngineSetHorizonUs(s->engine, s->output.horizonUs);
    *stream = s;
    return 0;
}

std::uint32_t LinuxPrepare(MidiStream stream, MidiHeader* h) {
    StreamEngine* e = EngineOf(stream);
    return e ? StreamEnginePrepare(e, h) : MMSYSERR_INVALHANDLE;
}

std::uint32_t LinuxUnprepare(MidiStream stream, MidiHeader* h) {
    StreamEngine* e = EngineOf(stream);
    return e ? StreamEngineUnprepare(e, h) : MMSYSERR_INVALHANDLE;
}

std::uint32_t LinuxTimeDivision(MidiStream stream, std::uint32_t division) {
    StreamEngine* e = EngineOf(stream);
    return e ? StreamEngineSetTimeDivision(e, division) : MMSYSERR_INVALHANDLE;
}

std::uint32_t LinuxTempo(MidiStream stream, std::uint32_t tempo) {
    StreamEngine* e = EngineOf(stream);
    return e ? StreamEngineSetTempo(e, tempo) : MMSYSERR_INVALHANDLE;
}

std::uint32_t LinuxQueue(MidiStream stream, MidiHeader* h) {
    StreamEngine* e = EngineOf(stream);
    return e ? StreamEngineQueue(e, h) : MMSYSERR_INVALHANDLE;
}

std::uint32_t LinuxRestart(MidiStream stream) {
    StreamEngine* e = EngineOf(stream);
    return e ? StreamEngineRestart(e) : MMSYSERR_INVALHANDLE;
}

std::uint32_t LinuxStop(MidiStream stream) {
    StreamEngine* e = EngineOf(stream);
    return e ? StreamEngineStop(e) : MMSYSERR_INVALHANDLE;
}

std::uint32_t LinuxClose(MidiStream stream) {
    StreamEngine* e = EngineOf(stream);
    if (!e) return MMSYSERR_INVALHANDLE;
    auto* s = static_cast<OpenStream*>(stream);
    {
        std::lock_guard<std::mutex> lock(openLock);
        openStreams.erase(std::find(openStreams.begin(), openStreams.end(), s));
    }
    std::uint32_t r = StreamEngineClose(e);
    if (r != 0) {
        std::lock_guard<std::mutex> lock(openLock);
        openStreams.push_back(s);
        return r;
    }
    s->output.release(s->output.context);
    delete s;
    return 0;
}

std::uint32_t LinuxDeviceCount() { return 1 + AlsaPortCount(); }

std::uint32_t LinuxDeviceName(std::uint32_t id, char* name) {
    if (id == 0) {
        std::memcpy(name, SYNTH_DEVICE_NAME, sizeof SYNTH_DEVICE_NAME);
        return 0;
    }
    return AlsaPortName(id - 1, name) ? 0 : MMSYSERR_BADDEVICEID;
}

const MidiStreamService linuxMidi{LinuxOpen,  LinuxPrepare,     LinuxUnprepare, LinuxTimeDivision,
                                  LinuxTempo, LinuxQueue,       LinuxRestart,   LinuxStop,
                                  LinuxClose, LinuxDeviceCount, LinuxDeviceName};

}  // namespace

const MidiStreamService& PlatformMidiStreamService() { return linuxMidi; }
