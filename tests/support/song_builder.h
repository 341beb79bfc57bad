#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Builds RQV files in memory for the tests, field by field.
struct TestEvent {
    std::uint32_t delta;
    std::uint32_t eventWord;
    std::vector<std::uint8_t> parameters;  // long events only; padded on write
    std::uint32_t streamId = 0;
};

struct TestBlock {
    std::uint32_t id;
    std::uint32_t link;
    std::vector<TestEvent> events;
    std::uint32_t reserved = 0;
};

// The event data of a block, records laid end to end.
std::vector<std::uint8_t> EncodeEvents(const std::vector<TestEvent>& events);

// A whole file with consistent sizes.
std::vector<std::uint8_t> BuildSong(std::uint32_t timebase, const std::vector<TestBlock>& blocks);

// Short events of every kind the tests need.
TestEvent NoteOn(std::uint32_t delta, std::uint32_t channel, std::uint32_t note, std::uint32_t velocity = 100);
TestEvent NoteOff(std::uint32_t delta, std::uint32_t channel, std::uint32_t note);
TestEvent Tempo(std::uint32_t delta, std::uint32_t microsecondsPerQuarter);
TestEvent Held(std::uint32_t delta);  // an event word ending in 0xFF
TestEvent Long(std::uint32_t delta, std::vector<std::uint8_t> bytes);

void PutLe32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value);

// A file in a fresh temporary folder that lives as long as the object.
class TempFile {
public:
    explicit TempFile(const std::vector<std::uint8_t>& bytes, const std::string& name = "song.rqv");
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }
    const std::string& folder() const { return folder_; }

private:
    std::string folder_;
    std::string path_;
};

// Loads the bytes as the current song through a temporary file; returns
// LoadSong's answer.
int LoadSongBytes(const std::vector<std::uint8_t>& bytes);
