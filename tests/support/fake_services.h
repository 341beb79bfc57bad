/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A heap that can be told to fail, and that counts what it hands out.
struct FakeHeap {
    // Allocation number n (counted from 1 after Install) fails; 0: none.
    static void Install(int failAt = 0);
    static void Uninstall();
    static int allocations();
    static int outstanding();                 // handed out and not yet released
    static std::vector<std::size_t> sizes();  // of every allocation, in order
    static std::vector<std::size_t> releasedSizes();
    static std::vector<void*> blocks();          // every block handed out, in order
    static std::vector<void*> releasedBlocks();  // of those, in the order released
};

// A file service whose single read comes back short or fails.
struct ShortReadFiles {
    static void Install(bool failRead);
    static void Uninstall();
};

// The platform's file service, except that every file has the size given
// (a size of 4 GiB and more without the disk it would take).
struct SizedFiles {
    static void Install(std::uint64_t size);
    static void Uninstall();
};

// The platform's file service, counting the files it has open.
struct CountingFiles {
    static void Install();
    static void Uninstall();
    static int open();  // opened and not yet closed
};
