// SPDX-License-Identifier: BSD-3-Clause
#include "cli/audio_file.h"

#include <FLAC/metadata.h>
#include <fcntl.h>
#include <ogg/ogg.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

// Writes interleaved stereo floats to a WAV, FLAC, Ogg Vorbis or Ogg Opus file on a thread of its
// own. CreateAudioFile opens the target and starts the writer, WriteAudioFrames queues copies of
// the samples, and CloseAudioFile drains the queue, finishes the file and deletes the object.
// Samples detour through a temporary file when the peak must be known first, and the finished file
// does when its destination cannot seek. `m` guards the queue, `closing` and `error`; what only
// the writer touches is read by others after it has been joined. Loop points go into a WAV at
// opening, but into FLAC and Ogg files after closing.
struct AudioFile {
    AudioFileSettings wanted;
    SNDFILE* sound = nullptr;
    // Standard output that cannot seek (a pipe): the file is made here and
    // copied out when complete, so its header is right.
    std::FILE* pipeSpool = nullptr;
    int pipeFd = STDOUT_FILENO;  // where the spool goes at the end
    // --normalize: the samples wait here until the peak is known.
    std::FILE* peakSpool = nullptr;
    float peak = 0.0f;

    std::thread writer;
    std::mutex m;
    // Serves both directions, a chunk to write and room in the queue, hence notify_all at every
    // change.
    std::condition_variable changed;
    std::deque<std::vector<float>> queue;
    bool closing = false;
    // Atomic so that both threads can test it without taking `m`.
    std::atomic<bool> failed{false};
    std::string error;  // the first failure's reason
    std::atomic<std::uint64_t> frames{0};
    std::vector<std::int16_t> pcm;  // the writer's
    // The writer's, read once it has ended.
    std::uint64_t clipped = 0;
    float soundPeak = 0.0f;
};

namespace {

// Bounds the memory held when rendering outruns the disk: the producer waits while eight chunks
// are queued.
constexpr std::size_t QUEUE_CHUNKS = 8;
constexpr std::uint64_t WAV_LIMIT_BYTES = 0xFFFFFFFFull - 4096u;  // the RIFF sizes, headers and tags left room
// A FLAC header counts its samples in 36 bits, which allows 68,719,476,735 frames.
constexpr std::uint64_t FLAC_MAX_FRAMES = (1ull << 36) - 1u;

std::string SystemReason() { return errno ? std::strerror(errno) : "write error"; }

// Keeps the first reason, since later failures tend to follow from it. It takes `m`, so it must
// not be called with that lock held; WriterMain lets go before it writes.
void Fail(AudioFile* f, const std::string& reason) {
    std::lock_guard<std::mutex> lock(f->m);
    if (f->error.empty()) f->error = reason;
    f->failed.store(true);
}

// The little-endian numbers of the Vorbis comments and Ogg pages.
std::uint32_t ReadLe32(const std::uint8_t* p) {
    return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

void WriteLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

bool Pcm(AudioFormat format) { return format == AudioFormat::Wav || format == AudioFormat::Flac; }

// 16 bits, rounded to the nearest step and clipped, the same way for every
// format that stores integers: a FLAC holds the WAV's samples. Answers
// how many were clipped.
std::uint64_t ToPcm16(const float* samples, std::size_t count, std::vector<std::int16_t>* out) {
    out->resize(count);
    std::uint64_t clipped = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // In the default rounding mode 0.5 gives 16383.5 and then 16384, the even neighbour; 1.5
        // gives 49150, which is counted as clipped and stored as 32767.
        const float v = std::nearbyint(samples[i] * 32767.0f);
        clipped += v > 32767.0f || v < -32768.0f;
        (*out)[i] = static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
    }
    return clipped;
}

// Runs on the writer thread, or in CloseAudioFile after the join, so the peak, the clip count and
// `pcm` need no lock.
bool WriteSound(AudioFile* f, const float* samples, std::size_t frames) {
    for (std::size_t i = 0; i < frames * 2u; ++i) f->soundPeak = std::max(f->soundPeak, std::fabs(samples[i]));
    // Cleared first, so that an old error is not reported when libsndfile fails without a system
    // error; its own text is used then.
    errno = 0;
    sf_count_t done = 0;
    if (Pcm(f->wanted.format)) {
        f->clipped += ToPcm16(samples, frames * 2u, &f->pcm);
        done = sf_writef_short(f->sound, f->pcm.data(), static_cast<sf_count_t>(frames));
    } else {
        // libsndfile clips what goes past full scale (SFC_SET_CLIPPING).
        for (std::size_t i = 0; i < frames * 2u; ++i) f->clipped += std::fabs(samples[i]) > 1.0f;
        done = sf_writef_float(f->sound, samples, static_cast<sf_count_t>(frames));
    }
    if (done == static_cast<sf_count_t>(frames)) return true;
    std::string reason = errno ? std::strerror(errno) : sf_strerror(f->sound);
    Fail(f, reason);
    return false;
}

void WriteChunk(AudioFile* f, const std::vector<float>& chunk) {
    // After a failure chunks are dropped but still taken off the queue, so a producer waiting for
    // room is always released.
    if (f->failed.load()) return;
    // When normalizing, only the peak and the raw floats are kept here; CloseAudioFile scales them
    // and writes the sound.
    if (f->peakSpool) {
        for (float s : chunk) f->peak = std::max(f->peak, std::fabs(s));
        errno = 0;
        if (std::fwrite(chunk.data(), sizeof(float), chunk.size(), f->peakSpool) != chunk.size()) {
            Fail(f, "temporary file: " + SystemReason());
        }
        return;
    }
    WriteSound(f, chunk.data(), chunk.size() / 2);
}

void WriterMain(AudioFile* f) {
    std::unique_lock<std::mutex> lock(f->m);
    for (;;) {
        f->changed.wait(lock, [f] { return f->closing || !f->queue.empty(); });
        // Reached with an empty queue only when closing, so everything queued before the close is
        // still written.
        if (f->queue.empty()) return;
        std::vector<float> chunk = std::move(f->queue.front());
        f->queue.pop_front();
        // Wakes a producer that waits for room.
        f->changed.notify_all();
        // The slow write happens without the lock, so the producer can go on queueing meanwhile.
        lock.unlock();
        WriteChunk(f, chunk);
        lock.lock();
    }
}

int SoundFormat(const AudioFileSettings& wanted) {
    switch (wanted.format) {
        case AudioFormat::Wav:
            // A frame takes 4 bytes, so more than 1,073,740,799 planned frames, about 6.8 hours at
            // 44100 Hz, select RF64 with its 64-bit sizes. The choice rests on the planned length,
            // because the header type is fixed at opening.
            return (wanted.plannedFrames > WAV_LIMIT_BYTES / 4u ? SF_FORMAT_RF64 : SF_FORMAT_WAV) | SF_FORMAT_PCM_16;
        case AudioFormat::Flac: return SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
        case AudioFormat::Vorbis: return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
        case AudioFormat::Opus: return SF_FORMAT_OGG | SF_FORMAT_OPUS;
    }
    return 0;
}

bool StdoutSeeks() {
    struct stat st {};
    // Both tests have to pass: standard output must be a regular file and must accept a seek.
    // Otherwise the caller goes through a spool.
    return fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) && lseek(STDOUT_FILENO, 0, SEEK_CUR) != -1;
}

// --- loop points in the comments of FLAC and Ogg files ----------------

std::vector<std::pair<std::string, std::string>> LoopComments(const AudioFileSettings& wanted) {
    // Both are decimal frame counts, for example LOOPSTART=44100 and LOOPLENGTH=88200.
    return {{"LOOPSTART", std::to_string(wanted.loopStart)}, {"LOOPLENGTH", std::to_string(wanted.loopLength)}};
}

// Edits the closed file through its path, so it must run after sf_close. The loop points join the
// first comment block, or a new one if the file has none.
bool AddFlacComments(const AudioFileSettings& wanted, std::string* error) {
    FLAC__Metadata_Chain* chain = FLAC__metadata_chain_new();
    FLAC__Metadata_Iterator* it = FLAC__metadata_iterator_new();
    bool ok = chain && it && FLAC__metadata_chain_read(chain, wanted.path.c_str());
    if (ok) {
        FLAC__metadata_iterator_init(it, chain);
        FLAC__StreamMetadata* comments = nullptr;
        do {
            if (FLAC__metadata_iterator_get_block_type(it) == FLAC__METADATA_TYPE_VORBIS_COMMENT) {
                comments = FLAC__metadata_iterator_get_block(it);
            }
        } while (!comments && FLAC__metadata_iterator_next(it));
        if (!comments) {
            // Back to the first block, STREAMINFO, which FLAC requires to stay first; the new
            // block goes right after it.
            FLAC__metadata_iterator_init(it, chain);
            comments = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
            ok = comments && FLAC__metadata_iterator_insert_block_after(it, comments);
        }
        for (const auto& [name, value] : LoopComments(wanted)) {
            FLAC__StreamMetadata_VorbisComment_Entry entry{};
            // Once `ok` is false nothing more is called, so a null `comments` is never used. The
            // final false hands the entry's memory to the block instead of copying it, so it is
            // not freed here.
            ok = ok &&
                 FLAC__metadata_object_vorbiscomment_entry_from_name_value_pair(&entry, name.c_str(), value.c_str()) &&
                 FLAC__metadata_object_vorbiscomment_append_comment(comments, entry, false);
        }
        // Gathers the padding at the end, where the write below can use it to make room for a
        // larger comment block without moving the audio.
        FLAC__metadata_chain_sort_padding(chain);
        ok = ok && FLAC__metadata_chain_write(chain, true, false);
    }
    if (!ok) {
        *error = chain ? FLAC__Metadata_ChainStatusString[FLAC__metadata_chain_status(chain)] : "out of memory";
    }
    if (it) FLAC__metadata_iterator_delete(it);
    if (chain) FLAC__metadata_chain_delete(chain);
    return ok;
}

// The comment header of Vorbis ("\x03vorbis") or Opus ("OpusTags") with
// more comments after its own.
bool AppendToCommentPacket(std::vector<std::uint8_t>* packet, bool opus,
                           const std::vector<std::pair<std::string, std::string>>& added) {
    std::vector<std::uint8_t>& p = *packet;
    // Skips the signature: 8 bytes of "OpusTags", or the type byte and "vorbis", 7 in all. The
    // vendor string's length follows.
    std::size_t at = opus ? 8 : 7;
    if (p.size() < at + 4) return false;
    std::uint32_t vendor = ReadLe32(p.data() + at);
    // The lengths come from the file, so they are compared with the bytes left instead of being
    // added to an offset. The first test also keeps the subtraction in the second from wrapping.
    if (vendor > p.size() - at - 4 || p.size() - at - 4 - vendor < 4) return false;
    std::size_t countAt = at + 4 + vendor;
    std::uint32_t count = ReadLe32(p.data() + countAt);
    // Walks over the existing comments to the end of the last one. New entries belong there and
    // not at the packet's end, because Vorbis closes the packet with a framing bit.
    std::size_t end = countAt + 4;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (p.size() - end < 4) return false;
        std::uint32_t length = ReadLe32(p.data() + end);
        if (length > p.size() - end - 4) return false;
        end += 4 + length;
    }
    std::vector<std::uint8_t> entries;
    for (const auto& [name, value] : added) {
        std::string text = name;
        text += "=";
        text += value;
        std::size_t where = entries.size();
        // A 32-bit length and then the text: LOOPSTART=44100 is 15 bytes long and takes 19.
        entries.resize(where + 4 + text.size());
        WriteLe32(entries.data() + where, static_cast<std::uint32_t>(text.size()));
        std::memcpy(entries.data() + where + 4, text.data(), text.size());
    }
    WriteLe32(p.data() + countAt, count + static_cast<std::uint32_t>(added.size()));
    p.insert(p.begin() + static_cast<std::ptrdiff_t>(end), entries.begin(), entries.end());
    return true;
}

bool WritePage(std::FILE* out, const ogg_page& page) {
    return std::fwrite(page.header, 1, static_cast<std::size_t>(page.header_len), out) ==
               static_cast<std::size_t>(page.header_len) &&
           std::fwrite(page.body, 1, static_cast<std::size_t>(page.body_len), out) ==
               static_cast<std::size_t>(page.body_len);
}

// Rewrites the file with the comments added: new header pages, then every
// page after them as it was, its sequence number moved on and its
// checksum made again.
bool AddOggComments(const AudioFileSettings& wanted, std::string* error) {
    const bool opus = wanted.format == AudioFormat::Opus;
    // Opus has an identification and a comment header; Vorbis has a setup header as well.
    const std::size_t headerPackets = opus ? 2 : 3;
    std::FILE* in = std::fopen(wanted.path.c_str(), "rb");
    if (!in) {
        *error = SystemReason();
        return false;
    }
    // Made beside the target so that the rename at the end stays within one file system and
    // replaces the file in a single step.
    std::string tempPath = wanted.path + ".loop-XXXXXX";
    int fd = mkstemp(tempPath.data());
    // The file keeps its mode (mkstemp's is 0600).
    struct stat st {};
    if (fd >= 0 && fstat(fileno(in), &st) == 0) (void)fchmod(fd, st.st_mode & 07777);
    std::FILE* out = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!out) {
        *error = SystemReason();
        if (fd >= 0) close(fd);
        (void)std::fclose(in);  // read only: nothing to lose
        return false;
    }
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    ogg_stream_state stream{};
    bool streamStarted = false;
    std::vector<std::vector<std::uint8_t>> headers;
    long oldHeaderPages = 0;
    long newHeaderPages = 0;
    bool headersDone = false;
    bool ok = true;
    std::string why = "the Ogg headers are not as expected";
    for (;;) {
        ogg_page page;
        int r = ogg_sync_pageout(&sync, &page);
        // 0 asks for more input and a negative answer means that bytes were skipped to find the
        // next page; only a positive one delivers a page.
        if (r == 0) {
            char* buffer = ogg_sync_buffer(&sync, 65536);
            std::size_t got = std::fread(buffer, 1, 65536, in);
            if (got == 0) break;
            ogg_sync_wrote(&sync, static_cast<long>(got));
            continue;
        }
        if (r < 0) continue;
        if (!headersDone) {
            if (!streamStarted) {
                ogg_stream_init(&stream, ogg_page_serialno(&page));
                streamStarted = true;
            }
            ogg_stream_pagein(&stream, &page);
            ++oldHeaderPages;
            ogg_packet packet;
            while (ogg_stream_packetout(&stream, &packet) == 1) {
                // Copied, because the packet's memory belongs to the stream state and is valid
                // only until its next use.
                headers.emplace_back(packet.packet, packet.packet + packet.bytes);
            }
            if (headers.size() < headerPackets) continue;
            // Audio begins on a page of its own after the headers.
            int segments = page.header[26];
            // More packets than expected, or a last segment of 255, which means that a packet runs
            // on, would put audio on the header pages. Those pages are replaced as a whole, so
            // such a file is refused.
            if (headers.size() != headerPackets || (segments > 0 && page.header[26 + segments] == 255) ||
                !AppendToCommentPacket(&headers[1], opus, LoopComments(wanted))) {
                ok = false;
                break;
            }
            ogg_stream_state rewritten;
            ogg_stream_init(&rewritten, ogg_page_serialno(&page));
            for (std::size_t i = 0; i < headers.size() && ok; ++i) {
                ogg_packet h{};
                h.packet = headers[i].data();
                h.bytes = static_cast<long>(headers[i].size());
                h.b_o_s = i == 0;
                h.packetno = static_cast<ogg_int64_t>(i);
                ogg_stream_packetin(&rewritten, &h);
                // The identification header stands alone on the first page.
                if (i == 0 || i + 1 == headers.size()) {
                    ogg_page out0;
                    // The first header is flushed by itself and the rest together after the last
                    // one, so in Vorbis the comment and setup headers may share pages.
                    while (ok && ogg_stream_flush(&rewritten, &out0) != 0) {
                        ok = WritePage(out, out0);
                        ++newHeaderPages;
                    }
                }
            }
            ogg_stream_clear(&rewritten);
            if (!ok) {
                why = SystemReason();
                break;
            }
            headersDone = true;
            continue;
        }
        long number = ogg_page_pageno(&page);
        // If two header pages became three, old page 2 turns into 3. Pages of another logical
        // stream keep their numbers.
        if (ogg_page_serialno(&page) == stream.serialno) number += newHeaderPages - oldHeaderPages;
        // The sequence number sits at byte 18 of the page header and is covered by the checksum,
        // so the checksum has to be set after it.
        WriteLe32(page.header + 18, static_cast<std::uint32_t>(number));
        ogg_page_checksum_set(&page);
        if (!WritePage(out, page)) {
            why = SystemReason();
            ok = false;
            break;
        }
    }
    // An input that ends before its headers are complete leaves headersDone false and counts as a
    // failure.
    ok = ok && headersDone && !std::ferror(in);
    if (streamStarted) ogg_stream_clear(&stream);
    ogg_sync_clear(&sync);
    (void)std::fclose(in);  // read only: nothing to lose
    // Closing flushes the last buffered bytes, so its result decides whether the rename may
    // happen.
    if (std::fclose(out) != 0 && ok) {
        why = SystemReason();
        ok = false;
    }
    if (ok && std::rename(tempPath.c_str(), wanted.path.c_str()) != 0) {
        why = SystemReason();
        ok = false;
    }
    // On failure the temporary file goes and the audio file stays as it was, without loop points.
    if (!ok) {
        (void)std::remove(tempPath.c_str());
        *error = "loop points: " + why;
    }
    return ok;
}

bool CopyOut(std::FILE* spool, int to, std::string* error) {
    // The file was written through the descriptor, which leaves its position elsewhere; copying
    // has to start from the first byte.
    std::rewind(spool);
    std::vector<char> buffer(1 << 16);
    for (;;) {
        std::size_t got = std::fread(buffer.data(), 1, buffer.size(), spool);
        if (got == 0) break;
        std::size_t done = 0;
        while (done < got) {
            // A pipe may take fewer bytes than offered, so the loop goes on from `done`; a call
            // interrupted by a signal is simply repeated.
            ssize_t n = ::write(to, buffer.data() + done, got - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                *error = SystemReason();
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    return !std::ferror(spool);
}

}  // namespace

// On success the object belongs to the caller until CloseAudioFile deletes it. On failure the
// answer is null, the reason is in `error` and the spools are closed.
AudioFile* CreateAudioFile(const AudioFileSettings& wanted, std::string* error) {
    auto* f = new AudioFile;
    f->wanted = wanted;
    SF_INFO info{};
    info.samplerate = static_cast<int>(wanted.sampleRate);
    info.channels = 2;
    info.format = SoundFormat(wanted);
    int fd = -1;
    if (wanted.path == "-") {
        if (StdoutSeeks()) {
            fd = STDOUT_FILENO;
        } else {
            f->pipeSpool = std::tmpfile();
            fd = f->pipeSpool ? fileno(f->pipeSpool) : -1;
        }
    } else if (wanted.fd >= 0 && lseek(wanted.fd, 0, SEEK_CUR) == -1) {
        // A FIFO or a device: the formats go back to their headers, so
        // the whole file is spooled and copied there at the end.
        if (wanted.loopLength != 0 && wanted.format != AudioFormat::Wav) {
            *error = "the loop points of this format are written into a file that seeks, not a FIFO or a device";
            delete f;
            return nullptr;
        }
        f->pipeSpool = std::tmpfile();
        f->pipeFd = wanted.fd;
        fd = f->pipeSpool ? fileno(f->pipeSpool) : -1;
    } else if (wanted.fd >= 0) {
        fd = wanted.fd;
    } else {
        fd = ::open(wanted.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    }
    // The descriptor stays ours where it is standard output, a spool or
    // the caller's.
    const bool owned = wanted.path != "-" && wanted.fd < 0;
    // The peak spool is created only when normalizing and only once there is a descriptor, so
    // either failure ends up in this one branch.
    if (fd < 0 || (wanted.normalize && !(f->peakSpool = std::tmpfile()))) {
        *error = SystemReason();
        if (fd >= 0 && owned) ::close(fd);
        if (f->pipeSpool) (void)std::fclose(f->pipeSpool);
        delete f;
        return nullptr;
    }
    f->sound = sf_open_fd(fd, SFM_WRITE, &info, owned ? SF_TRUE : SF_FALSE);
    if (!f->sound) {
        *error = sf_strerror(nullptr);
        if (owned) ::close(fd);
        if (f->pipeSpool) (void)std::fclose(f->pipeSpool);
        if (f->peakSpool) (void)std::fclose(f->peakSpool);
        delete f;
        return nullptr;
    }
    sf_command(f->sound, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // The tags are set before any audio, since they belong in the headers.
    if (!wanted.title.empty()) sf_set_string(f->sound, SF_STR_TITLE, wanted.title.c_str());
    if (!wanted.album.empty()) sf_set_string(f->sound, SF_STR_ALBUM, wanted.album.c_str());
    // Only WAV carries its loop in a chunk set here; the other formats get comments from
    // CloseAudioFile.
    if (wanted.loopLength != 0 && wanted.format == AudioFormat::Wav) {
        SF_INSTRUMENT instrument{};
        instrument.gain = 1;
        instrument.basenote = 60;
        instrument.key_hi = 127;
        instrument.velocity_hi = 127;
        instrument.loop_count = 1;
        instrument.loops[0].mode = SF_LOOP_FORWARD;
        // A loop starting at 1000 and 500 frames long gives start 1000 and end 1500, and the chunk
        // then holds 1499.
        instrument.loops[0].start = static_cast<unsigned int>(wanted.loopStart);
        // The end is the frame after the loop; the smpl chunk stores its last.
        instrument.loops[0].end = static_cast<unsigned int>(wanted.loopStart + wanted.loopLength);
        sf_command(f->sound, SFC_SET_INSTRUMENT, &instrument, sizeof instrument);
    }
    // Started last, because the thread uses the sound file and the spools without a lock.
    f->writer = std::thread(WriterMain, f);
    return f;
}

// Copies the samples, so the caller may reuse its buffer at once, and waits while the queue is
// full. True means queued, not written: a failure shows up in a later call or at the close.
bool WriteAudioFrames(AudioFile* f, const float* samples, std::size_t frames) {
    if (f->failed.load()) return false;
    std::vector<float> chunk(samples, samples + frames * 2u);
    {
        std::unique_lock<std::mutex> lock(f->m);
        f->changed.wait(lock, [f] { return f->queue.size() < QUEUE_CHUNKS; });
        f->queue.push_back(std::move(chunk));
    }
    f->changed.notify_all();
    f->frames.fetch_add(frames);
    return !f->failed.load();
}

// Counts frames when they are queued, so it can run ahead of what the file holds.
std::uint64_t AudioFramesWritten(const AudioFile* f) { return f->frames.load(); }

// An Ogg Opus stream with no audio has its two header pages and no end:
// no reader takes it. Its end is a page of one packet that decodes to
// 20 ms of silence, every sample of which the granule position (the
// pre-skip, no more) trims away.
bool EndEmptyOpus(const std::string& path, std::string* error) {
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    if (!f) {
        *error = SystemReason();
        return false;
    }
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    long pages = 0;
    int serial = 0;
    // Stays -1 unless the first page is an OpusHead of at least 19 bytes, and then nothing is
    // appended.
    int preSkip = -1;
    for (;;) {
        ogg_page page;
        int r = ogg_sync_pageout(&sync, &page);
        if (r == 0) {
            char* buffer = ogg_sync_buffer(&sync, 4096);
            std::size_t got = std::fread(buffer, 1, 4096, f);
            if (got == 0) break;
            ogg_sync_wrote(&sync, static_cast<long>(got));
            continue;
        }
        if (r < 0) continue;
        if (pages++ == 0) {
            serial = ogg_page_serialno(&page);
            // OpusHead: the pre-skip is the little-endian 16 bits at 10.
            if (page.body_len >= 19 && std::memcmp(page.body, "OpusHead", 8) == 0) {
                // Bytes 0x38 and 0x01 give 312 samples.
                preSkip = page.body[10] | (page.body[11] << 8);
            }
        }
    }
    ogg_sync_clear(&sync);
    bool ok = preSkip >= 0 && pages >= 2 && !std::ferror(f);
    std::string why = "the Ogg Opus headers are not as expected";
    if (ok) {
        ogg_stream_state stream;
        ogg_stream_init(&stream, serial);
        // Pages after the headers: no beginning of a stream.
        stream.pageno = pages;
        stream.b_o_s = 1;
        // Its TOC byte alone: CELT, full band, 20 ms, stereo, no frame data.
        unsigned char silence[] = {0xFC};
        ogg_packet packet{};
        packet.packet = silence;
        packet.bytes = 1;
        packet.e_o_s = 1;
        packet.granulepos = preSkip;
        packet.packetno = 2;
        ogg_stream_packetin(&stream, &packet);
        ogg_page page;
        // The seek also does the positioning that C demands between reading and writing on one
        // stream, so it has to come before WritePage.
        ok = ogg_stream_flush(&stream, &page) != 0 && std::fseek(f, 0, SEEK_END) == 0 && WritePage(f, page);
        if (!ok) why = SystemReason();
        ogg_stream_clear(&stream);
    }
    if (std::fclose(f) != 0 && ok) {
        why = SystemReason();
        ok = false;
    }
    if (!ok) *error = "end of the empty stream: " + why;
    return ok;
}

// Deletes the object whatever the outcome. The order matters: the writer ends, normalized samples
// are written, libsndfile completes the headers, and only then is the file copied out or edited by
// path.
bool CloseAudioFile(AudioFile* f, AudioFileSummary* summary, std::string* error) {
    {
        // Set under the lock, so the writer cannot miss it between testing its condition and going
        // to sleep.
        std::lock_guard<std::mutex> lock(f->m);
        f->closing = true;
    }
    f->changed.notify_all();
    f->writer.join();
    // The target is about 0.891 of full scale, so a peak of 0.5 gives a factor of about 1.78.
    if (f->peakSpool && !f->failed.load()) {
        // -1 dBFS; a silent file stays as it is.
        float scale = f->peak > 0.0f ? static_cast<float>(std::pow(10.0, -1.0 / 20.0)) / f->peak : 1.0f;
        std::rewind(f->peakSpool);
        std::vector<float> chunk(std::size_t{8192} * 2);
        for (;;) {
            std::size_t got = std::fread(chunk.data(), sizeof(float), chunk.size(), f->peakSpool);
            if (got == 0) break;
            for (std::size_t i = 0; i < got; ++i) chunk[i] *= scale;
            if (!WriteSound(f, chunk.data(), got / 2)) break;
        }
    }
    if (f->peakSpool) (void)std::fclose(f->peakSpool);
    const bool empty = f->frames.load() == 0;
    // libsndfile leaves WAV's sizes as they were opened, and writes no
    // FLAC header at all, until the first frames.
    if (empty && Pcm(f->wanted.format)) sf_command(f->sound, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    // Closed before the copy and the comment edits, because the headers are final only after this.
    int closed = sf_close(f->sound);
    bool ok = !f->failed.load();
    std::string reason = f->error;
    if (ok && closed != 0) {
        ok = false;
        reason = sf_error_number(closed);
    }
    if (f->pipeSpool) {
        if (ok && !CopyOut(f->pipeSpool, f->pipeFd, &reason)) ok = false;
        (void)std::fclose(f->pipeSpool);
    }
    if (ok && empty && f->wanted.format == AudioFormat::Opus) ok = EndEmptyOpus(f->wanted.path, &reason);
    // Standard output has no path to reopen, so the comment formats get no loop points there.
    if (ok && f->wanted.loopLength != 0 && f->wanted.path != "-") {
        if (f->wanted.format == AudioFormat::Flac) ok = AddFlacComments(f->wanted, &reason);
        if (f->wanted.format == AudioFormat::Vorbis || f->wanted.format == AudioFormat::Opus) {
            ok = AddOggComments(f->wanted, &reason);
        }
    }
    if (!ok) *error = reason;
    // Filled in after a failure too, with the counts reached by then.
    if (summary) *summary = {f->frames.load(), f->clipped, f->soundPeak};
    delete f;
    return ok;
}

bool AudioFormatAvailable(AudioFormat format) {
    SF_INFO info{};
    // Opus does not take 44100 Hz, so asking with that rate would report the format as missing.
    info.samplerate = format == AudioFormat::Opus ? 48000 : 44100;
    info.channels = 2;
    AudioFileSettings wanted;
    wanted.format = format;
    info.format = SoundFormat(wanted);
    return sf_format_check(&info) != 0;
}

bool AudioFormatTakesRate(AudioFormat format, std::uint32_t rate) {
    if (format != AudioFormat::Opus) return true;
    return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}

std::uint64_t AudioFormatMaxFrames(AudioFormat format) {
    // WAV has no limit here because long ones are written as RF64.
    return format == AudioFormat::Flac ? FLAC_MAX_FRAMES : std::numeric_limits<std::uint64_t>::max();
}

// Answers an estimate, a lower bound and whether the figure is exact, which holds for WAV only.
// Ten seconds at 44100 Hz give 1,768,096 bytes for WAV, an estimate of 1,237,600 for FLAC and
// 220,000 for Ogg. Sums that would overflow stop at the largest value.
AudioFileSize AudioFormatExpectedSize(AudioFormat format, std::uint32_t rate, std::uint64_t frames) {
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    // Room for the header, the tags and a loop's chunk.
    constexpr std::uint64_t WAV_HEADERS = 4096;
    const std::uint64_t pcm = frames > (MAX - WAV_HEADERS) / 4u ? MAX : frames * 4u + WAV_HEADERS;
    // Measured on the demo songs at the default gain and at 10: FLAC took
    // 22 to 65 % of the PCM bytes, Vorbis and Opus at libsndfile's default
    // quality 97 to 121 kbit/s; estimated above them, not at the worst
    // (white noise), which no song is. Digital silence took 160 (FLAC,
    // Vorbis) and 241 (Opus) bytes a second, the least any music takes.
    constexpr std::uint64_t FLAC_PERCENT = 70;
    constexpr std::uint64_t OGG_BYTES_A_SECOND = 160'000 / 8;
    constexpr std::uint64_t LEAST_BYTES_A_SECOND = 100;
    // The extra second covers the rounding down and keeps the result above zero; a rate of 0 is
    // taken as 1 to avoid dividing by it.
    const std::uint64_t seconds = frames / (rate ? rate : 1) + 1;
    auto perSecond = [seconds](std::uint64_t bytes) { return seconds > MAX / bytes ? MAX : seconds * bytes; };
    switch (format) {
        case AudioFormat::Wav: return {pcm, pcm, true};
        // Divides before multiplying, so a large size cannot overflow; the remainder below 100
        // bytes is dropped.
        case AudioFormat::Flac:
            return {pcm == MAX ? MAX : pcm / 100u * FLAC_PERCENT, perSecond(LEAST_BYTES_A_SECOND), false};
        case AudioFormat::Vorbis:
        case AudioFormat::Opus: return {perSecond(OGG_BYTES_A_SECOND), perSecond(LEAST_BYTES_A_SECOND), false};
    }
    return {pcm, pcm, true};
}

const char* AudioFormatName(AudioFormat format) {
    switch (format) {
        case AudioFormat::Wav: return "WAV";
        case AudioFormat::Flac: return "FLAC";
        case AudioFormat::Vorbis: return "Ogg Vorbis";
        case AudioFormat::Opus: return "Ogg Opus";
    }
    return "";
}
