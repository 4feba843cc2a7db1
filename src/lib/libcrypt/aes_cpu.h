// Run-time choice of the XTS rounds: the CPU's AES instructions when cpuid
// reports them, the portable tables otherwise. Internal to libcrypt.
#pragma once

#include <cstdint>

#include "libcrypt/aes.h"

// True when the CPU has AES-NI (with SSSE3) and it has not been switched off.
bool aes_cpu_ni();
// Switches AES-NI off (or back on, when present) for this process; lets
// tests and benchmarks run the portable rounds on any CPU.
void aes_cpu_ni_disable(bool off);

// XTS over whole 512-byte units on AES-NI: `data` is the encryption or the
// decryption schedule (by `enc`), `tweak` an encryption schedule.
void aes_xts_ni(uint8_t* buf, uint32_t len, uint64_t unit, const aes_sched* data, const aes_sched* tweak,
                bool enc);
