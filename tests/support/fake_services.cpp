// SPDX-License-Identifier: BSD-3-Clause
#include "support/fake_services.h"

#include "platform/file.h"
#include "platform/heap.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

namespace {

// Puts substitute heap and file services in place through SetHeapService and SetFileService; they
// pass calls on to the platform's services and record or alter the outcome. The heap's records
// share one lock, because allocation, release and the accessors all touch them. Each file fake
// starts from a fresh copy of the platform's table and overrides one or two entries, so installing
// a second one does not combine it with the first.
std::mutex heapLock;
int failAtAllocation = 0;
int allocationCount = 0;
// Install leaves this map alone, so a block handed out before a second Install still counts as
// outstanding and its release is still recorded.
std::map<void*, std::size_t> live;
std::vector<std::size_t> allocatedSizes;
std::vector<std::size_t> freedSizes;
std::vector<void*> allocatedBlocks;
std::vector<void*> freedBlocks;

void* FakeAllocate(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(heapLock);
    ++allocationCount;
    // The count has already gone up, so it is at least 1 here and 0 never matches. With failAt 3
    // only the third call fails; it counts in allocations() but leaves no size or block.
    if (allocationCount == failAtAllocation) return nullptr;
    void* p = PlatformHeapService().allocateZeroed(bytes);
    if (p) {
        live[p] = bytes;
        allocatedSizes.push_back(bytes);
        allocatedBlocks.push_back(p);
    }
    return p;
}

void FakeRelease(void* block) {
    {
        std::lock_guard<std::mutex> lock(heapLock);
        auto it = live.find(block);
        // A block this heap did not hand out goes to the platform unrecorded.
        if (it != live.end()) {
            freedSizes.push_back(it->second);
            freedBlocks.push_back(block);
            // The entry must go before the block does: once released, the address could be handed
            // to another thread, whose new entry would be erased instead.
            live.erase(it);
        }
    }
    PlatformHeapService().release(block);
}

const HeapService fakeHeap{FakeAllocate, FakeRelease};

bool readFails = false;

bool ShortRead(FileHandle file, void* buffer, std::uint32_t bytes, std::uint32_t* bytesRead) {
    bool ok = PlatformFileService().readFromStart(file, buffer, bytes, bytesRead);
    if (readFails) return false;
    // A read of 100 bytes is reported as 99. Zero stays zero, since the unsigned count would wrap.
    if (ok && *bytesRead > 0) --*bytesRead;
    return ok;
}

FileService shortFiles;

}  // namespace

void FakeHeap::Install(int failAt) {
    std::lock_guard<std::mutex> lock(heapLock);
    failAtAllocation = failAt;
    allocationCount = 0;
    allocatedSizes.clear();
    freedSizes.clear();
    allocatedBlocks.clear();
    freedBlocks.clear();
    SetHeapService(&fakeHeap);
}
void FakeHeap::Uninstall() { SetHeapService(nullptr); }
int FakeHeap::allocations() {
    std::lock_guard<std::mutex> lock(heapLock);
    return allocationCount;
}
int FakeHeap::outstanding() {
    std::lock_guard<std::mutex> lock(heapLock);
    return static_cast<int>(live.size());
}
std::vector<std::size_t> FakeHeap::sizes() {
    std::lock_guard<std::mutex> lock(heapLock);
    return allocatedSizes;
}
std::vector<std::size_t> FakeHeap::releasedSizes() {
    std::lock_guard<std::mutex> lock(heapLock);
    return freedSizes;
}

std::vector<void*> FakeHeap::blocks() {
    std::lock_guard<std::mutex> lock(heapLock);
    return allocatedBlocks;
}
std::vector<void*> FakeHeap::releasedBlocks() {
    std::lock_guard<std::mutex> lock(heapLock);
    return freedBlocks;
}

void ShortReadFiles::Install(bool failRead) {
    readFails = failRead;
    shortFiles = PlatformFileService();
    shortFiles.readFromStart = ShortRead;
    SetFileService(&shortFiles);
}
void ShortReadFiles::Uninstall() { SetFileService(nullptr); }

namespace {
std::atomic<std::uint64_t> statedSize{0};
std::uint64_t StatedSize(FileHandle) { return statedSize.load(); }
FileService sizedFiles;
}  // namespace

void SizedFiles::Install(std::uint64_t size) {
    statedSize.store(size);
    sizedFiles = PlatformFileService();
    sizedFiles.size = StatedSize;
    SetFileService(&sizedFiles);
}
void SizedFiles::Uninstall() { SetFileService(nullptr); }

namespace {

std::atomic<int> openFiles{0};

FileOpenStatus CountingOpen(const char* path, FileHandle* file) {
    FileOpenStatus status = PlatformFileService().open(path, file);
    if (status == FileOpenStatus::Opened) openFiles.fetch_add(1);
    return status;
}

void CountingClose(FileHandle file) {
    openFiles.fetch_sub(1);
    PlatformFileService().close(file);
}

FileService countingFiles;

}  // namespace

void CountingFiles::Install() {
    // Closing a file opened before this point takes the count below zero.
    openFiles.store(0);
    countingFiles = PlatformFileService();
    countingFiles.open = CountingOpen;
    countingFiles.close = CountingClose;
    SetFileService(&countingFiles);
}
void CountingFiles::Uninstall() { SetFileService(nullptr); }
int CountingFiles::open() { return openFiles.load(); }
