// SPDX-License-Identifier: BSD-3-Clause
#include "platform/heap.h"

#include <windows.h>

namespace {

// A request for nothing still gets a real block, so that null keeps
// meaning that memory ran out.
void* Win32Allocate(std::size_t bytes) { return GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, bytes ? bytes : 1); }
void Win32Release(void* block) { GlobalFree(block); }

const HeapService win32Heap{Win32Allocate, Win32Release};

}  // namespace

const HeapService& PlatformHeapService() { return win32Heap; }
