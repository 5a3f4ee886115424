#pragma once
// The widest vector instructions this processor runs, for kernels built in several widths beside
// a plain one. Each kernel family keeps its own limit, which tests lower to compare the paths.

namespace km {

enum class VectorPath { Plain = 0, Avx2 = 1, Avx512 = 2 };

// AVX-512 means the x86-64-v4 set (F, BW, CD, DQ and VL); found once. Plain off x86-64.
VectorPath widest_vector_path();

}  // namespace km
