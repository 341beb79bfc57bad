// SPDX-License-Identifier: BSD-3-Clause
#include "cli/mpris.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <string>

namespace {

// Publishes the player on the user's D-Bus session as an MPRIS media player, through sd-bus. The
// setters keep a copy of the play's state in one shared record, and the property getters answer
// from that copy. Commands go the other way: a handler only queues a request in the caller's
// vector, and the play is expected to act on it and report the outcome through the setters, which
// signal the change. MprisStart comes first; after that the caller polls with MprisFd, MprisEvents
// and MprisTimeoutMs and runs MprisProcess, until MprisStop.
constexpr char OBJECT_PATH[] = "/org/mpris/MediaPlayer2";
constexpr char ROOT_INTERFACE[] = "org.mpris.MediaPlayer2";
constexpr char PLAYER_INTERFACE[] = "org.mpris.MediaPlayer2.Player";
constexpr char BUS_NAME[] = "org.mpris.MediaPlayer2.rqvplay";

// The bus's one record. The bus is only ever used on the play's thread,
// in MprisProcess and the setters; its handlers run from there too.
struct MprisState {
    sd_bus* bus = nullptr;
    // The two slots own the registrations of the object's interfaces; releasing a slot takes its
    // interface off the bus.
    sd_bus_slot* rootSlot = nullptr;
    sd_bus_slot* playerSlot = nullptr;
    // Borrowed from the caller of MprisProcess and null outside it, so a request raised at any
    // other time is dropped.
    std::vector<MprisCall>* calls = nullptr;  // during MprisProcess
    MprisTrack track{};
    // False until the first MprisSetTrack; until then the metadata is an empty map and the track
    // id ends in 0.
    bool haveTrack = false;
    bool canGoNext = false;
    bool canGoPrevious = false;
    MprisStatus status = MprisStatus::Stopped;
    // In percent, where 100 is 1.0 on the bus.
    std::uint32_t volume = 100;
    // Microseconds, the unit MPRIS uses, so it is sent without conversion.
    std::uint64_t positionUs = 0;
    MprisLoop loop = MprisLoop::None;
    bool shuffle = false;
};

MprisState mpris;

// Queues a request for the play instead of carrying it out, so no handler changes the record
// itself. The meaning of `value` depends on the request: an offset or position in microseconds, a
// percentage, a loop index, or 0 or 1.
void Ask(MprisRequest what, std::int64_t value = 0) {
    if (mpris.calls) mpris.calls->push_back({what, value});
}

// Sent as D-Bus type "o", so it has to be a valid object path: track 3 gives /org/rqvplay/track/3.
// SetPosition compares against this same string.
std::string TrackId() { return "/org/rqvplay/track/" + std::to_string(mpris.haveTrack ? mpris.track.number : 0); }

// --- methods ---------------------------------------------------------------

int Reply(sd_bus_message* m) { return sd_bus_reply_method_return(m, ""); }

// One handler for the methods without arguments, instantiated per request. The empty reply goes
// out before the play has acted, so it confirms receipt, not the result.
template <MprisRequest what>
int Simple(sd_bus_message* m, void*, sd_bus_error*) {
    Ask(what);
    return Reply(m);
}

// Answers without asking for anything, in keeping with CanRaise being false.
int Raise(sd_bus_message* m, void*, sd_bus_error*) { return Reply(m); }

// The offset is relative and signed, negative for backwards. It is passed on without a range
// check, so whoever handles SeekBy must deal with the song's start and end.
int SeekMethod(sd_bus_message* m, void*, sd_bus_error*) {
    std::int64_t offset = 0;
    int r = sd_bus_message_read(m, "x", &offset);
    if (r < 0) return r;
    Ask(MprisRequest::SeekBy, offset);
    return Reply(m);
}

int SetPositionMethod(sd_bus_message* m, void*, sd_bus_error*) {
    const char* track = nullptr;
    std::int64_t position = 0;
    int r = sd_bus_message_read(m, "ox", &track, &position);
    if (r < 0) return r;
    // Meant for another track, before the start or past the end: to be
    // ignored. A song played for ever has no end.
    const std::uint64_t length = mpris.haveTrack ? mpris.track.lengthUs : 0;
    // The id guards against a client whose request crosses a change of song. With a length of
    // 180000000, position 180000000 is still accepted and 180000001 is not.
    if (track && TrackId() == track && position >= 0 &&
        (length == 0 || static_cast<std::uint64_t>(position) <= length)) {
        Ask(MprisRequest::SeekTo, position);
    }
    // An ignored position gets the same empty reply as an accepted one; it is not an error to the
    // client.
    return Reply(m);
}

int OpenUri(sd_bus_message*, void*, sd_bus_error* error) {
    return sd_bus_error_set(error, SD_BUS_ERROR_NOT_SUPPORTED, "rqvplay plays the songs given on its command line");
}

// --- properties ------------------------------------------------------------

int Bool(sd_bus_message* reply, bool value) { return sd_bus_message_append(reply, "b", value ? 1 : 0); }

// D-Bus booleans travel through sd-bus as int, which is why Bool passes 1 or 0 and SetShuffle
// reads into an int.
template <bool value>
int ConstBool(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return Bool(reply, value);
}

int Identity(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "rqvplay");
}

// The desktop entry the player is installed with (rqvplay.desktop).
int DesktopEntry(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "rqvplay");
}

// Indexed by the value of MprisLoop and, in SetLoopStatus, searched to get that value back. The
// order must therefore match the enum: "Playlist" is index 2 in both directions.
constexpr const char* LOOP_NAMES[] = {"None", "Track", "Playlist"};

int LoopStatus(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", LOOP_NAMES[static_cast<int>(mpris.loop)]);
}

// Turns the name into its index and queues that. mpris.loop stays as it was until the play calls
// MprisSetLoopStatus, which also sends the change signal. An unknown name is answered with an
// error and queues nothing.
int SetLoopStatus(sd_bus*, const char*, const char*, const char*, sd_bus_message* value, void*, sd_bus_error* error) {
    const char* name = nullptr;
    int r = sd_bus_message_read(value, "s", &name);
    if (r < 0) return r;
    for (int i = 0; i < 3; ++i) {
        if (name && std::string(name) == LOOP_NAMES[i]) {
            Ask(MprisRequest::LoopStatus, i);
            return 0;
        }
    }
    return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "LoopStatus is None, Track or Playlist, not %s",
                             name ? name : "");
}

int Shuffle(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return Bool(reply, mpris.shuffle);
}

int SetShuffle(sd_bus*, const char*, const char*, const char*, sd_bus_message* value, void*, sd_bus_error*) {
    int on = 0;
    int r = sd_bus_message_read(value, "b", &on);
    if (r < 0) return r;
    // As a property setter it returns 0 and leaves the reply to sd-bus, unlike the method
    // handlers, which send their own.
    Ask(MprisRequest::Shuffle, on ? 1 : 0);
    return 0;
}

// The 0 is the element count of the "as" array, so the list is empty and no strings follow.
int NoStrings(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "as", 0);
}

int Status(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    const char* text = mpris.status == MprisStatus::Playing  ? "Playing"
                       : mpris.status == MprisStatus::Paused ? "Paused"
                                                             : "Stopped";
    return sd_bus_message_append(reply, "s", text);
}

// Serves Rate, MinimumRate and MaximumRate alike; equal limits tell clients that the speed cannot
// be changed.
int Rate(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "d", 1.0);
}

int Volume(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "d", mpris.volume / 100.0);
}

int SetVolume(sd_bus*, const char*, const char*, const char*, sd_bus_message* value, void*, sd_bus_error*) {
    double v = 0;
    int r = sd_bus_message_read(value, "d", &v);
    if (r < 0) return r;
    // Clamps to 0.0 to 2.0 before scaling, then rounds to whole percent: 0.85 becomes 85, -0.2
    // becomes 0 and 3.0 becomes 200. Rounding matters because a product such as 0.29 * 100.0 can
    // fall just below the whole number.
    Ask(MprisRequest::Volume, std::lround(std::fmax(0.0, std::fmin(v, 2.0)) * 100.0));
    return 0;
}

int Position(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "x", static_cast<std::int64_t>(mpris.positionUs));
}

int CanGoNext(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return Bool(reply, mpris.canGoNext);
}

int CanGoPrevious(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return Bool(reply, mpris.canGoPrevious);
}

// One entry of the metadata: {key, variant of `type`}.
template <typename T>
int Entry(sd_bus_message* reply, const char* key, const char* type, T value) {
    int r = sd_bus_message_open_container(reply, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(reply, "s", key);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'v', type);
    if (r >= 0) r = sd_bus_message_append(reply, type, value);
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
}

// Builds the a{sv} map entry by entry, carrying the first error through `r` to sd-bus. With no
// track the map is opened and closed empty, which is still a valid answer.
int Metadata(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    int r = sd_bus_message_open_container(reply, 'a', "{sv}");
    if (r >= 0 && mpris.haveTrack) {
        const MprisTrack& t = mpris.track;
        std::string id = TrackId();
        std::error_code e;
        // The error_code overload keeps a failure to find the current folder from throwing through
        // sd-bus's C frames.
        std::string url = "file://" + std::filesystem::absolute(t.path, e).string();
        r = Entry(reply, "mpris:trackid", "o", id.c_str());
        // A song played for ever has no end, so no length.
        if (r >= 0 && t.lengthUs) r = Entry(reply, "mpris:length", "x", static_cast<std::int64_t>(t.lengthUs));
        if (r >= 0) r = Entry(reply, "xesam:title", "s", t.title.c_str());
        if (r >= 0) r = Entry(reply, "xesam:album", "s", t.album.c_str());
        if (r >= 0) r = Entry(reply, "xesam:url", "s", url.c_str());
        if (r >= 0) r = Entry(reply, "xesam:trackNumber", "i", static_cast<std::int32_t>(t.number));
        if (r >= 0 && !t.artUrl.empty()) r = Entry(reply, "mpris:artUrl", "s", t.artUrl.c_str());
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
}

// Marks properties whose new value is sent along with the change signal. sd-bus gets that value by
// calling the getter, so a setter must update the record before it calls Changed.
constexpr std::uint64_t CHANGES = SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE;

// sd-bus keeps a pointer to this table rather than a copy, so it must outlive the slot; static
// storage sees to that. The signature strings must agree with what each handler reads or appends.
const sd_bus_vtable rootVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Raise", "", "", Raise, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Quit", "", "", Simple<MprisRequest::Quit>, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("CanQuit", "b", ConstBool<true>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanRaise", "b", ConstBool<false>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("HasTrackList", "b", ConstBool<false>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Identity", "s", Identity, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("DesktopEntry", "s", DesktopEntry, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("SupportedUriSchemes", "as", NoStrings, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("SupportedMimeTypes", "as", NoStrings, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

// SD_BUS_VTABLE_UNPRIVILEGED lets ordinary clients call a method or write a property. Properties
// marked CONST promise a value that never changes while the object exists, so one that starts to
// vary needs CHANGES and a Changed call instead.
const sd_bus_vtable playerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Next", "", "", Simple<MprisRequest::Next>, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Previous", "", "", Simple<MprisRequest::Previous>, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Pause", "", "", Simple<MprisRequest::Pause>, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("PlayPause", "", "", Simple<MprisRequest::PlayPause>, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Stop", "", "", Simple<MprisRequest::Stop>, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Play", "", "", Simple<MprisRequest::Play>, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Seek", "x", "", SeekMethod, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetPosition", "ox", "", SetPositionMethod, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("OpenUri", "s", "", OpenUri, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("Seeked", "x", 0),
    SD_BUS_PROPERTY("PlaybackStatus", "s", Status, 0, CHANGES),
    SD_BUS_PROPERTY("Rate", "d", Rate, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("MinimumRate", "d", Rate, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("MaximumRate", "d", Rate, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Metadata", "a{sv}", Metadata, 0, CHANGES),
    SD_BUS_WRITABLE_PROPERTY("Volume", "d", Volume, SetVolume, 0, CHANGES | SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_WRITABLE_PROPERTY("LoopStatus", "s", LoopStatus, SetLoopStatus, 0, CHANGES | SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_WRITABLE_PROPERTY("Shuffle", "b", Shuffle, SetShuffle, 0, CHANGES | SD_BUS_VTABLE_UNPRIVILEGED),
    // Read when asked; jumps are told by Seeked.
    SD_BUS_PROPERTY("Position", "x", Position, 0, 0),
    SD_BUS_PROPERTY("CanGoNext", "b", CanGoNext, 0, CHANGES),
    SD_BUS_PROPERTY("CanGoPrevious", "b", CanGoPrevious, 0, CHANGES),
    SD_BUS_PROPERTY("CanPlay", "b", ConstBool<true>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanPause", "b", ConstBool<true>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanSeek", "b", ConstBool<true>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("CanControl", "b", ConstBool<true>, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

// Does nothing without a connection, so the setters can be called whether or not MprisStart
// succeeded. The name must be one in playerVtable; the null ends the argument list.
void Changed(const char* property) {
    if (mpris.bus) sd_bus_emit_properties_changed(mpris.bus, OBJECT_PATH, PLAYER_INTERFACE, property, nullptr);
}

}  // namespace

// Connects, registers both interfaces and only then asks for the name, so a client that sees the
// name appear finds the object ready. False means no connection is held, and the other functions
// then do nothing on the bus.
bool MprisStart() {
    if (sd_bus_open_user(&mpris.bus) < 0) {
        mpris.bus = nullptr;
        return false;
    }
    int r = sd_bus_add_object_vtable(mpris.bus, &mpris.rootSlot, OBJECT_PATH, ROOT_INTERFACE, rootVtable, nullptr);
    if (r >= 0) {
        r = sd_bus_add_object_vtable(mpris.bus, &mpris.playerSlot, OBJECT_PATH, PLAYER_INTERFACE, playerVtable,
                                     nullptr);
    }
    if (r >= 0) {
        r = sd_bus_request_name(mpris.bus, BUS_NAME, 0);
        // Another rqvplay has the name: this one is an instance beside it.
        if (r == -EEXIST) {
            // Process 4321 asks for org.mpris.MediaPlayer2.rqvplay.instance4321. The word before
            // the number is needed, as a part of a bus name may not begin with a digit.
            std::string instance = std::string(BUS_NAME) + ".instance" + std::to_string(getpid());
            r = sd_bus_request_name(mpris.bus, instance.c_str(), 0);
        }
    }
    if (r < 0) {
        // Undoes whatever had succeeded; slots that were not created are still null, which
        // sd_bus_slot_unref accepts.
        MprisStop();
        return false;
    }
    return true;
}

// Releases the slots before the connection they belong to, then flushes so that signals already
// queued still go out. Clearing the pointers makes a second call harmless. The track, volume and
// other play state are kept.
void MprisStop() {
    sd_bus_slot_unref(mpris.playerSlot);
    sd_bus_slot_unref(mpris.rootSlot);
    mpris.playerSlot = mpris.rootSlot = nullptr;
    if (mpris.bus) sd_bus_flush_close_unref(mpris.bus);
    mpris.bus = nullptr;
}

// The descriptor to poll, or -1 without a connection, which poll() skips.
int MprisFd() { return mpris.bus ? sd_bus_get_fd(mpris.bus) : -1; }

// The poll() events sd-bus waits for at present. They change as its output queue fills and drains,
// so ask again before each wait. An error counts as no events.
short MprisEvents() {
    int events = mpris.bus ? sd_bus_get_events(mpris.bus) : 0;
    return static_cast<short>(events > 0 ? events : 0);
}

// The longest wait in milliseconds before MprisProcess is due, in poll()'s form: -1 for no limit,
// 0 for at once. sd-bus gives an absolute time on CLOCK_MONOTONIC, so the same clock is read here.
int MprisTimeoutMs() {
    std::uint64_t until = 0;
    if (!mpris.bus || sd_bus_get_timeout(mpris.bus, &until) < 0 || until == UINT64_MAX) return -1;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::uint64_t nowUs =
        static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
    // The comparison comes first because the unsigned subtraction would wrap for a time already
    // past. Rounding up avoids waking too early and spinning: 1500 us left gives 2 ms, not 1. The
    // cap of 1000 keeps the cast in range, and a longer wait is simply asked for again.
    return until <= nowUs ? 0 : static_cast<int>(std::min<std::uint64_t>((until - nowUs + 999) / 1000, 1000));
}

// Appends the requests of the messages handled now to `calls`, without clearing what it already
// holds.
void MprisProcess(std::vector<MprisCall>* calls) {
    if (!mpris.bus) return;
    mpris.calls = calls;
    // One call handles at most one message, and messages already read into sd-bus's queue no
    // longer show on the descriptor, so it repeats until nothing is left. An error, being
    // negative, ends the loop too.
    while (sd_bus_process(mpris.bus, nullptr) > 0) {}
    mpris.calls = nullptr;
}

// Stores everything before signalling, since the signal reads its values back through the getters.
// The position restarts at 0 without a signal of its own.
void MprisSetTrack(const MprisTrack& track, bool canGoNext, bool canGoPrevious) {
    mpris.track = track;
    mpris.haveTrack = true;
    mpris.positionUs = 0;
    bool moves = canGoNext != mpris.canGoNext || canGoPrevious != mpris.canGoPrevious;
    mpris.canGoNext = canGoNext;
    mpris.canGoPrevious = canGoPrevious;
    if (mpris.bus) {
        if (moves) {
            // Both flags go out when either moved, in one signal with the metadata, so clients
            // don't see the new track with the old buttons.
            sd_bus_emit_properties_changed(mpris.bus, OBJECT_PATH, PLAYER_INTERFACE, "Metadata", "CanGoNext",
                                           "CanGoPrevious", nullptr);
        } else {
            Changed("Metadata");
        }
    }
}

// Like the setters below, returns early on an unchanged value, so it can be called repeatedly
// without flooding the bus with signals.
void MprisSetStatus(MprisStatus status) {
    if (status == mpris.status) return;
    mpris.status = status;
    Changed("PlaybackStatus");
}

void MprisSetVolume(std::uint32_t percent) {
    if (percent == mpris.volume) return;
    mpris.volume = percent;
    Changed("Volume");
}

void MprisSetLoopStatus(MprisLoop loop) {
    if (loop == mpris.loop) return;
    mpris.loop = loop;
    Changed("LoopStatus");
}

void MprisSetShuffle(bool shuffle) {
    if (shuffle == mpris.shuffle) return;
    mpris.shuffle = shuffle;
    Changed("Shuffle");
}

// For the ordinary advance of the song: silent, because clients work out the position themselves
// from the rate and ask when they need it.
void MprisSetPosition(std::uint64_t us) { mpris.positionUs = us; }

// For jumps, which clients cannot work out: stores the position first, so a client that asks on
// receiving Seeked gets the same value.
void MprisSeeked(std::uint64_t us) {
    mpris.positionUs = us;
    if (mpris.bus)
        sd_bus_emit_signal(mpris.bus, OBJECT_PATH, PLAYER_INTERFACE, "Seeked", "x", static_cast<std::int64_t>(us));
}
