// Until a real output is chosen, Linux has no stream device of its own:
// opening fails and there are no devices to list.
#include "platform/midi_stream.h"

namespace {
std::uint32_t NoOpen(MidiStream*, std::uint32_t*, MidiStreamCallback, std::uintptr_t) { return 2; }
std::uint32_t NoHeader(MidiStream, MidiHeader*) { return 5; }
std::uint32_t NoValue(MidiStream, std::uint32_t) { return 5; }
std::uint32_t NoStream(MidiStream) { return 5; }
std::uint32_t NoDevices() { return 0; }
std::uint32_t NoName(std::uint32_t, char*) { return 2; }
const MidiStreamService noMidi{NoOpen,  NoHeader, NoHeader, NoValue,  NoValue, NoHeader,
                               NoStream, NoStream, NoStream, NoDevices, NoName};
}  // namespace

const MidiStreamService& PlatformMidiStreamService() { return noMidi; }
