#pragma once
// The x86 intrinsics the 2D engines' AVX-512 kernels use. GCC 12's AVX-512 intrinsics start
// some results from an undefined register, which its uninitialised-value warnings see through.

#include "present/ppu_internal.hpp"

#if KM_WIDE_KERNELS
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif
