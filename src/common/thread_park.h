#pragma once
// Parking a thread on a 32-bit word until another thread changes the word and
// wakes it: the futex on Linux, the standard atomic wait elsewhere. Unlike a
// condition variable it involves no mutex, so a wake costs the waker one
// system call and the sleeper one, with no lock to take back afterwards (after
// a condition-variable wait the unlock always makes a further wake call).
//
//   // sleeper                                   // waker
//   while (flag.load() == 0) park_while(flag, 0);  flag.store(1); unpark_one(flag);

#include <atomic>
#include <cstdint>

namespace palix {

/// Sleeps while `word` holds `expected`. May return early for no reason:
/// callers check the word again.
void park_while(const std::atomic<uint32_t>& word, uint32_t expected);

/// Wakes one thread parked on `word`; call after changing the word.
void unpark_one(std::atomic<uint32_t>& word);

}  // namespace palix
