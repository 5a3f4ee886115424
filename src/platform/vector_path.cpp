/*
 * Probes the processor on the first call and returns that cached answer after that.
 */
#include "platform/vector_path.hpp"

namespace km {

VectorPath widest_vector_path() {
    static const VectorPath widest = [] {
#if defined(__x86_64__)
        __builtin_cpu_init();
        // Checked before AVX2, since a v4 processor also supports AVX2.
        if (__builtin_cpu_supports("x86-64-v4")) return VectorPath::Avx512;
        if (__builtin_cpu_supports("avx2")) return VectorPath::Avx2;
#endif
        return VectorPath::Plain;
    }();
    return widest;
}

}  // namespace km
