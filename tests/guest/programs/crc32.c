// CRC-32 of a pseudo-random 4 KiB buffer, ITERATIONS times over.
#include <stdint.h>

#ifndef ITERATIONS
#define ITERATIONS 3
#endif

void write_out(const void* data, unsigned length);

static uint8_t buffer[4096];
static uint32_t table[256];

int main(void) {
    uint32_t seed = 12345;
    for (unsigned i = 0; i < sizeof buffer; ++i) {
        // A linear congruential step modulo 2^32; bits 16 to 23 of each state become one byte.
        seed = seed * 1103515245u + 12345u;
        buffer[i] = (uint8_t)(seed >> 16);
    }
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        // Builds the byte table for the reflected CRC-32 polynomial 0xEDB88320, with eight
        // shift-and-xor steps per entry.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    uint32_t results[2] = {0, 0};
    uint32_t crc = 0;
    for (unsigned it = 0; it < ITERATIONS; ++it) {
        // Inverting on entry undoes the previous pass's final inversion, so after all passes crc
        // is the CRC-32 of the buffer repeated ITERATIONS times. Starting from 0, the first
        // inversion gives the usual all-ones start.
        crc = ~crc;
        for (unsigned i = 0; i < sizeof buffer; ++i) crc = table[(crc ^ buffer[i]) & 0xFF] ^ (crc >> 8);
        crc = ~crc;
        // Folds each pass's intermediate result into a second word.
        results[1] += crc >> 3;
    }
    results[0] = crc;
    write_out(results, sizeof results);
    return 0;
}
