/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

// FluidSynth built with OpenMP (as Debian builds it) loads a font's
// samples in a parallel region of the loading thread. The region gains
// nothing measurable (the load is bound by memory, not by the processor),
// but afterwards libgomp's workers, one a processor, spin waiting for the
// next region, as its wait policy (read from the environment before main)
// has them: a tenth of a second of CPU or more a load, and the pool stays
// for the rest of the process. While one of these lives, a parallel
// region the thread starts runs on that thread alone, so no pool is made;
// the thread's own OpenMP setting is put back at the end. Without
// libgomp in the process, or not `wanted`, it does nothing: a compressed
// font (SF3) decodes its samples in that region, where the team does
// gain.
class OneOpenMpThread {
public:
    explicit OneOpenMpThread(bool wanted = true);
    ~OneOpenMpThread();
    OneOpenMpThread(const OneOpenMpThread&) = delete;
    OneOpenMpThread& operator=(const OneOpenMpThread&) = delete;

private:
    void (*set_)(int) = nullptr;
    int before_ = 0;
};
