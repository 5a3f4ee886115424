// Quicksort of 2048 pseudo-random words (signed comparison), ITERATIONS times over with fresh
// data, and a checksum of the results.
#include <stdint.h>

#ifndef ITERATIONS
#define ITERATIONS 2
#endif

void write_out(const void* data, unsigned length);

static int32_t items[2048];

// Hoare-style partition around the middle element. Recursing only into the smaller side and
// looping on the larger keeps recursion depth logarithmic in the range length.
static void quicksort(int32_t* a, int lo, int hi) {
    while (lo < hi) {
        const int32_t pivot = a[lo + (hi - lo) / 2];
        int i = lo, j = hi;
        while (i <= j) {
            while (a[i] < pivot) ++i;
            while (a[j] > pivot) --j;
            if (i <= j) {
                const int32_t t = a[i];
                a[i] = a[j];
                a[j] = t;
                ++i;
                --j;
            }
        }
        // j - lo and hi - i are the sizes of the two sides left after partitioning.
        if (j - lo < hi - i) {
            quicksort(a, lo, j);
            lo = i;
        } else {
            quicksort(a, i, hi);
            hi = j;
        }
    }
}

int main(void) {
    uint32_t seed = 99;
    uint32_t sum = 0;
    for (unsigned it = 0; it < ITERATIONS; ++it) {
        for (unsigned i = 0; i < 2048; ++i) {
            seed = seed * 1664525u + 1013904223u;
            // The shift by it & 7 gives each pass a different value range; pass 0 leaves the words
            // unshifted.
            items[i] = (int32_t)seed >> (it & 7);
        }
        quicksort(items, 0, 2047);
        // Samples every seventh sorted word, indices 0, 7 and so on up to 2044, into a running
        // base-31 hash that carries over between passes.
        for (unsigned i = 0; i < 2048; i += 7) sum = sum * 31u + (uint32_t)items[i];
    }
    // The hash plus the minimum, middle and maximum words of the last pass.
    int32_t results[4] = {(int32_t)sum, items[0], items[1024], items[2047]};
    write_out(results, sizeof results);
    return 0;
}
