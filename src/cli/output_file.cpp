// SPDX-License-Identifier: BSD-3-Clause
#include "cli/output_file.h"

#include "cli/messages.h"
#include "rqv/rqv.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <pthread.h>
#include <cstring>
#include <iterator>
#include <mutex>
#include <random>
#include <set>

namespace {

constexpr int GUARDED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
// As many links as the kernel follows in one name.
constexpr int MAX_LINKS = 40;
constexpr int NAME_TRIES = 100;
constexpr std::size_t RANDOM_CHARS = 8;
// What marks a hidden file as ours: ".NAME" TEMP_MARK "XXXXXXXX".
constexpr const char TEMP_MARK[] = ".rqvplay-";
constexpr std::size_t TEMP_MARK_CHARS = sizeof TEMP_MARK - 1;
// A file just made and not yet locked by its writer is empty and young.
constexpr std::time_t FRESH_SECONDS = 10;
constexpr const char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// The new files, for the signal handler, which may run on any thread at
// any moment: a fixed slot each, whose state says who may touch its path.
// A slot's path is written only while it is Claimed, by the thread that
// claimed it, and read only once the handler has moved it from Held to
// Taking, so the two never meet.
enum SlotState : int { FREE, CLAIMED, HELD, TAKING };
struct GuardSlot {
    std::atomic<int> state{FREE};
    char path[PATH_MAX];
};
GuardSlot guardSlots[MAX_OPEN_OUTPUT_FILES];
static_assert(std::atomic<int>::is_always_lock_free);
// Files between their making and their slot: the handler waits for them,
// as their makers hold the guarded signals back meanwhile.
std::atomic<int> making{0};

// Which signals the guard took over, while any file is guarded: the
// dispositions are looked at when the first comes and put back when the
// last goes.
std::mutex guardLock;
int guardUsers = 0;
struct sigaction defaults[std::size(GUARDED_SIGNALS)];
bool guarded[std::size(GUARDED_SIGNALS)];

void TakeAwayAndEnd(int sig) {
    while (making.load() != 0) {}
    for (GuardSlot& slot : guardSlots) {
        int held = HELD;
        if (slot.state.compare_exchange_strong(held, TAKING)) unlink(slot.path);
    }
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
    raise(sig);  // delivered, by default, once this returns
}

// Signals that would end the process take the new files with them; those
// ignored or handled by the command stay as they are.
void BeginGuard() {
    std::lock_guard<std::mutex> lock(guardLock);
    if (guardUsers++ != 0) return;
    for (std::size_t i = 0; i < std::size(GUARDED_SIGNALS); ++i) {
        guarded[i] = false;
        struct sigaction now {};
        if (sigaction(GUARDED_SIGNALS[i], nullptr, &now) != 0 || now.sa_handler != SIG_DFL) continue;
        struct sigaction action {};
        action.sa_handler = TakeAwayAndEnd;
        sigemptyset(&action.sa_mask);
        guarded[i] = sigaction(GUARDED_SIGNALS[i], &action, &defaults[i]) == 0;
    }
}

void EndGuard() {
    std::lock_guard<std::mutex> lock(guardLock);
    if (--guardUsers != 0) return;
    for (std::size_t i = 0; i < std::size(GUARDED_SIGNALS); ++i) {
        if (guarded[i]) sigaction(GUARDED_SIGNALS[i], &defaults[i], nullptr);
        guarded[i] = false;
    }
}

// A slot holding `tempPath`, or -1 when all are taken.
int ClaimGuardSlot(const std::string& tempPath) {
    for (std::size_t i = 0; i < std::size(guardSlots); ++i) {
        int expected = FREE;
        if (!guardSlots[i].state.compare_exchange_strong(expected, CLAIMED)) continue;
        std::memcpy(guardSlots[i].path, tempPath.c_str(), tempPath.size() + 1);
        guardSlots[i].state.store(HELD);
        return static_cast<int>(i);
    }
    return -1;
}

void ReleaseTempFile(OutputFile* out) {
    if (out->guardSlot >= 0) {
        // A slot the handler is taking stays its own: the process is ending.
        int held = HELD;
        guardSlots[out->guardSlot].state.compare_exchange_strong(held, FREE);
        out->guardSlot = -1;
    }
    EndGuard();
}

std::string FolderOf(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The name a write to `path` lands on, its symbolic links followed; false
// with errno set when they cannot be.
bool FollowLinks(std::string* path) {
    for (int i = 0; i < MAX_LINKS; ++i) {
        struct stat st {};
        if (lstat(path->c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        char target[PATH_MAX];
        ssize_t n = readlink(path->c_str(), target, sizeof target);
        if (n < 0) return false;
        if (static_cast<std::size_t>(n) >= sizeof target) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::string next(target, static_cast<std::size_t>(n));
        if (next[0] != '/' && path->find('/') != std::string::npos) next.insert(0, FolderOf(*path) + "/");
        *path = next;
    }
    errno = ELOOP;
    return false;
}

// ".NAME.rqvplay-XXXXXXXX" beside `finalPath`: hidden, never a name a
// command writes by itself, and known as ours when a run left it.
std::string TempName(const std::string& finalPath, std::mt19937_64& random) {
    const std::size_t slash = finalPath.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "" : finalPath.substr(0, slash + 1);
    std::string name = finalPath.substr(slash == std::string::npos ? 0 : slash + 1);
    name.resize(std::min<std::size_t>(name.size(), NAME_MAX - RANDOM_CHARS - TEMP_MARK_CHARS - 1));
    std::string tail;
    for (std::size_t i = 0; i < RANDOM_CHARS; ++i) tail += LETTERS[random() % (sizeof LETTERS - 1)];
    return folder + "." + name + TEMP_MARK + tail;
}

bool IsTempName(const std::string& name) {
    const std::size_t least = 1 + TEMP_MARK_CHARS + RANDOM_CHARS;
    if (name.size() <= least || name[0] != '.') return false;
    const std::size_t mark = name.size() - RANDOM_CHARS - TEMP_MARK_CHARS;
    if (name.compare(mark, TEMP_MARK_CHARS, TEMP_MARK) != 0) return false;
    return name.find_first_not_of(LETTERS, mark + TEMP_MARK_CHARS) == std::string::npos;
}

// A hidden file of ours that no writer holds: its writer was killed (or
// the machine stopped) before it could take it away.
bool IsLeftBehind(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    struct stat named {};
    bool left = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid() &&
                lstat(path.c_str(), &named) == 0 && named.st_ino == st.st_ino && named.st_dev == st.st_dev &&
                (st.st_size != 0 || std::time(nullptr) - st.st_mtime > FRESH_SECONDS) &&
                flock(fd, LOCK_EX | LOCK_NB) == 0;
    // Still locked while it goes, so that no writer can take it meanwhile.
    left = left && unlink(path.c_str()) == 0;
    close(fd);
    return left;
}

// Once a process, for each folder it writes into: the hidden files runs
// killed there left, removed, and one line saying so.
void RemoveLeftBehind(const std::string& folder) {
    static std::mutex lock;
    static std::set<std::string> swept;
    std::lock_guard<std::mutex> hold(lock);
    if (!swept.insert(folder).second) return;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    std::uint32_t removed = 0;
    std::uint64_t bytes = 0;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (!IsTempName(name)) continue;
        std::string path = folder;
        path += '/';
        path += name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) continue;
        if (IsLeftBehind(path)) {
            ++removed;
            bytes += static_cast<std::uint64_t>(st.st_size);
        }
    }
    closedir(dir);
    if (removed) {
        std::fprintf(stderr, "rqvplay: %s: removed %u temporary file%s (%llu bytes) left by a run that was stopped\n",
                     folder.c_str(), removed, removed == 1 ? "" : "s", static_cast<unsigned long long>(bytes));
    }
}

bool UnnamedFilesAllowed() {
    const char* named = std::getenv(NAMED_TEMP_FILES_ENV);
    return !named || std::strcmp(named, "1") != 0;
}

// An unnamed file in the folder of `finalPath`, or -1 where the file
// system (or the kernel) has none.
int OpenUnnamed(const std::string& finalPath) {
    // 0666: the mode the umask gives, as any new file has.
    return open(FolderOf(finalPath).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC | O_NOCTTY, 0666);
}

// Gives the unnamed file `fd` the name `to`; EEXIST when a file has it.
int LinkUnnamed(int fd, const std::string& to) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != ENOENT || access("/proc/self/fd", F_OK) == 0) return errno;
    // No /proc: AT_EMPTY_PATH, which needs CAP_DAC_READ_SEARCH.
    return linkat(fd, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
}

// The unnamed file's name: given, or with --force given to a hidden name
// first and renamed over what is there, so that the old file goes only
// once the new one is in place.
int NameUnnamed(int fd, const std::string& to, bool force) {
    if (!force) return LinkUnnamed(fd, to);
    std::random_device device;
    std::mt19937_64 random((static_cast<std::uint64_t>(device()) << 32) ^ device());
    for (int i = 0; i < NAME_TRIES; ++i) {
        const std::string hidden = TempName(to, random);
        int error = LinkUnnamed(fd, hidden);
        if (error == EEXIST) continue;
        if (error) return error;
        if (std::rename(hidden.c_str(), to.c_str()) == 0) return 0;
        error = errno;
        unlink(hidden.c_str());
        return error;
    }
    return EEXIST;
}

// Renames unless --force is given and a file of that name has come since
// the check: renameat2's own refusal, else a hard link's, else a last look.
int PutInPlace(const std::string& from, const std::string& to, bool force) {
    if (force) return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    if (link(from.c_str(), to.c_str()) == 0) {
        unlink(from.c_str());
        return 0;
    }
    if (errno == EEXIST) return EEXIST;
    struct stat st {};
    if (lstat(to.c_str(), &st) == 0) return EEXIST;
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int Exists(const std::string& path) {
    return FailBecause(path + ": the file exists; give --force to replace it", RQV_ERROR_FILE);
}

// In the system's words, with the command's code where it gives one.
int FailWrite(const std::string& path, int error, int code) {
    if (!code) return FailSystem(path, error > 0 ? error : 0);
    return FailBecause(path + ": " + (error > 0 ? std::strerror(error) : "write error"), code);
}

int SyncFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int error = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return error;
}

}  // namespace

int CheckOutputTarget(const std::string& path, std::span<const InputFile> inputs, bool force, int code) {
    struct stat out {};
    if (stat(path.c_str(), &out) != 0) return 0;  // none yet, or one BeginOutputFile cannot make: it says why
    for (const InputFile& input : inputs) {
        struct stat in {};
        if (!input.path.empty() && stat(input.path.c_str(), &in) == 0 && in.st_dev == out.st_dev &&
            in.st_ino == out.st_ino) {
            return FailBecause(path + ": that is " + input.what + " itself; write into another file", RQV_ERROR_FILE);
        }
    }
    if (S_ISDIR(out.st_mode)) return FailWrite(path, EISDIR, code);
    if (S_ISREG(out.st_mode) && !force) return Exists(path);
    return 0;
}

int CheckOutputTarget(const std::string& path, std::initializer_list<InputFile> inputs, bool force, int code) {
    return CheckOutputTarget(path, std::span<const InputFile>(inputs.begin(), inputs.size()), force, code);
}

int BeginOutputFile(const std::string& path, std::initializer_list<InputFile> inputs, bool force, OutputFile* out) {
    return BeginOutputFile(path, std::span<const InputFile>(inputs.begin(), inputs.size()), force, out);
}

int BeginOutputFile(const std::string& path, std::span<const InputFile> inputs, bool force, OutputFile* out) {
    const int code = out->code;
    const bool reopened = out->reopened;
    const bool followLinks = out->followLinks;
    *out = OutputFile{};
    out->path = path;
    out->force = force;
    out->code = code;
    out->reopened = reopened;
    out->followLinks = followLinks;
    if (int refused = CheckOutputTarget(path, inputs, force, code)) return refused;
    std::string finalPath = path;
    if (out->followLinks && !FollowLinks(&finalPath)) return FailWrite(path, errno, code);
    out->finalPath = finalPath;

    struct stat st {};
    const int looked = out->followLinks ? stat(finalPath.c_str(), &st) : lstat(finalPath.c_str(), &st);
    if (looked == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        // A device or a FIFO has no folder entry to replace.
        int fd = open(finalPath.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        out->stream = fd >= 0 ? fdopen(fd, "wb") : nullptr;
        if (out->stream) return 0;
        int error = errno;
        if (fd >= 0) close(fd);
        return FailWrite(path, error, code);
    }

    RemoveLeftBehind(FolderOf(finalPath));
    if (!out->reopened && UnnamedFilesAllowed()) {
        const int unnamed = OpenUnnamed(finalPath);
        // Locked as a hidden file is: with --force it has a hidden name for
        // a moment before its own.
        if (unnamed >= 0) (void)flock(unnamed, LOCK_EX | LOCK_NB);
        out->stream = unnamed >= 0 ? fdopen(unnamed, "wb") : nullptr;
        if (out->stream) {
            out->unnamed = true;
            return 0;
        }
        if (unnamed >= 0) close(unnamed);
        // Any other failure is said by the hidden file's.
    }

    std::random_device device;
    std::mt19937_64 random((static_cast<std::uint64_t>(device()) << 32) ^ device() ^
                           static_cast<std::uint64_t>(getpid()));
    int fd = -1;
    std::string tempPath;
    // A signal that comes between making the file and guarding it would
    // leave it behind: here it waits until the guard is in place, and on
    // another thread the handler waits for `making`.
    sigset_t guardedSet, before;
    sigemptyset(&guardedSet);
    for (int sig : GUARDED_SIGNALS) sigaddset(&guardedSet, sig);
    pthread_sigmask(SIG_BLOCK, &guardedSet, &before);
    BeginGuard();
    making.fetch_add(1);
    for (int i = 0; i < NAME_TRIES && fd < 0; ++i) {
        tempPath = TempName(finalPath, random);
        if (tempPath.size() >= PATH_MAX) {
            errno = ENAMETOOLONG;
            break;
        }
        // 0666: the mode the umask gives, as any new file has.
        fd = open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    // Held while written: the mark of a live writer for RemoveLeftBehind.
    if (fd >= 0) (void)flock(fd, LOCK_EX | LOCK_NB);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        out->guardSlot = ClaimGuardSlot(tempPath);
        if (out->guardSlot < 0) {
            error = EMFILE;
            close(fd);
            unlink(tempPath.c_str());
            fd = -1;
        }
    }
    making.fetch_sub(1);
    if (fd < 0) {
        EndGuard();
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return FailWrite(path, error, code);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    out->tempPath = tempPath;
    out->stream = fdopen(fd, "wb");
    if (!out->stream) {
        error = errno;
        close(fd);
        unlink(tempPath.c_str());
        ReleaseTempFile(out);
        return FailWrite(path, error, code);
    }
    return 0;
}

bool WriteOutput(OutputFile* out, const void* data, std::size_t size) {
    if (out->error) return false;
    errno = 0;
    if (std::fwrite(data, 1, size, out->stream) == size) return true;
    out->error = errno ? errno : -1;
    return false;
}

std::string OutputWritePath(const OutputFile& out) {
    if (out.unnamed && out.stream) return "/proc/self/fd/" + std::to_string(fileno(out.stream));
    return out.tempPath.empty() ? out.finalPath : out.tempPath;
}

int CommitOutputFile(OutputFile* out) {
    int error = out->error;
    errno = 0;
    if (std::fflush(out->stream) != 0 && !error) error = errno ? errno : -1;
    if (out->unnamed) {
        // On the disk before its name is, as below.
        if (!error && fsync(fileno(out->stream)) != 0) error = errno;
        if (!error) error = NameUnnamed(fileno(out->stream), out->finalPath, out->force);
        // Named, it is whole: what close could still lose was synced.
        (void)std::fclose(out->stream);
        out->stream = nullptr;
        out->unnamed = false;
        if (error == EEXIST && !out->force) return Exists(out->path);
        return error ? FailWrite(out->path, error, out->code) : 0;
    }
    errno = 0;
    if (std::fclose(out->stream) != 0 && !error) error = errno ? errno : -1;
    out->stream = nullptr;
    if (out->tempPath.empty()) return error ? FailWrite(out->path, error, out->code) : 0;

    // On the disk before its name is, so that a crash leaves the old file
    // rather than an empty new one.
    if (!error) error = SyncFile(out->tempPath);
    if (!error) error = PutInPlace(out->tempPath, out->finalPath, out->force);
    if (error) unlink(out->tempPath.c_str());
    ReleaseTempFile(out);
    out->tempPath.clear();
    if (error == EEXIST && !out->force) return Exists(out->path);
    return error ? FailWrite(out->path, error, out->code) : 0;
}

void DiscardOutputFile(OutputFile* out) {
    if (out->stream) (void)std::fclose(out->stream);  // what it held is thrown away
    out->stream = nullptr;
    out->unnamed = false;
    if (out->tempPath.empty()) return;
    unlink(out->tempPath.c_str());
    ReleaseTempFile(out);
    out->tempPath.clear();
}
