// Whole-word access to 32-bit words that the guest and the host side share. Each access is one
// aligned 32-bit load or store that the compiler may neither split, merge nor move across
// another: a reader on the other side never sees half a word or a word out of order.
#pragma once

#include <cstdint>

inline uint32_t LoadWord(const uint32_t& word) {
    return __atomic_load_n(&word, __ATOMIC_ACQUIRE);
}

inline void StoreWord(uint32_t& word, uint32_t value) {
    __atomic_store_n(&word, value, __ATOMIC_RELEASE);
}

// Sets bits without losing a concurrent store of the other side's bits.
inline void OrWord(uint32_t& word, uint32_t bits) {
    __atomic_fetch_or(&word, bits, __ATOMIC_SEQ_CST);
}
