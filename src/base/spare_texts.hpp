#pragma once
// Large texts kept for the next large message once a message is done with them. Memory the allocator hands
// out fresh costs a fault per page when it is first written, which for a 5 MiB reply costs more than the
// rest of its road; each thread's heap would pay that once for itself, and some heaps again and again.
#include <cstddef>
#include <string>

namespace corvane::base {

// Texts of at least this much room are worth keeping.
inline constexpr std::size_t kSpareTextMin = 1u << 20;
// At most this many are kept, the largest; others are let go as usual.
inline constexpr std::size_t kSpareTextsKept = 2;

// Keeps the text's room (not its bytes) for TakeSpareText when it is large and larger than a room kept.
void KeepSpareText(std::string&& text);
// An empty text with room for at least `capacity` bytes: the smallest kept one that is large enough, else a
// new one with room to spare.
std::string TakeSpareText(std::size_t capacity);

}  // namespace corvane::base
