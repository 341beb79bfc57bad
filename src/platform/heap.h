/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <cstddef>

// Zero-filled blocks of the system heap. Null when none can be had.
struct HeapService {
    void* (*allocateZeroed)(std::size_t bytes);
    void (*release)(void* block);
};

void* AllocateZeroed(std::size_t bytes);
void ReleaseBlock(void* block);  // null is ignored

void SetHeapService(const HeapService* service);
const HeapService& PlatformHeapService();
