// SPDX-License-Identifier: BSD-3-Clause
#include "lib/openmp_threads.h"

#if defined(__linux__)
#include <dlfcn.h>
#endif

namespace {

#if defined(__linux__)
// libgomp as the process has it, found whatever the scope it was loaded
// in (a plugin host's local one too), never loaded here.
void* LoadedOpenMp() {
    static void* const runtime = dlopen("libgomp.so.1", RTLD_LAZY | RTLD_NOLOAD);
    return runtime;
}
#endif

}  // namespace

OneOpenMpThread::OneOpenMpThread(bool wanted) {
#if defined(__linux__)
    void* runtime = wanted ? LoadedOpenMp() : nullptr;
    if (!runtime) return;
    auto get = reinterpret_cast<int (*)()>(dlsym(runtime, "omp_get_max_threads"));
    set_ = reinterpret_cast<void (*)(int)>(dlsym(runtime, "omp_set_num_threads"));
    if (!get || !set_) {
        set_ = nullptr;
        return;
    }
    before_ = get();
    set_(1);
#else
    (void)wanted;
#endif
}

OneOpenMpThread::~OneOpenMpThread() {
    if (set_) set_(before_);
}
