// SPDX-License-Identifier: BSD-3-Clause
#include "platform/heap.h"

#include <cstdlib>

namespace {
// calloc may return null for zero bytes; asking for one keeps null meaning failure.
void* PosixAllocate(std::size_t bytes) { return std::calloc(bytes ? bytes : 1, 1); }
void PosixRelease(void* block) { std::free(block); }
const HeapService posixHeap{PosixAllocate, PosixRelease};
}  // namespace

const HeapService& PlatformHeapService() { return posixHeap; }
