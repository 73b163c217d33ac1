#include "base/spare_texts.hpp"

#include <array>
#include <mutex>
#include <utility>

#include "platform/memory.hpp"

namespace corvane::base {
namespace {

struct Spares {
  std::mutex mu;
  std::array<std::string, kSpareTextsKept> texts;  // empty: a free place
};

Spares& spares() {
  static Spares s;
  return s;
}

}  // namespace

void KeepSpareText(std::string&& text) {
  if (text.capacity() < kSpareTextMin) return;
  text.clear();
  auto& s = spares();
  std::lock_guard lock(s.mu);
  // A free place, else the smallest room, which a larger one replaces: larger rooms fit more messages.
  std::string* place = &s.texts[0];
  for (auto& p : s.texts) {
    if (p.capacity() < place->capacity()) place = &p;
  }
  if (place->capacity() < text.capacity()) place->swap(text);
}

std::string TakeSpareText(std::size_t capacity) {
  std::string out;
  {
    auto& s = spares();
    std::lock_guard lock(s.mu);
    // The smallest that fits, so that a larger one stays for a larger message.
    std::string* best = nullptr;
    for (auto& place : s.texts) {
      if (place.capacity() >= capacity && place.capacity() >= kSpareTextMin &&
          (best == nullptr || place.capacity() < best->capacity()))
        best = &place;
    }
    if (best != nullptr) out.swap(*best);
  }
  // New room has some to spare, so that the next message, a few bytes longer, fits it too (an id with one
  // digit more); room that is never written costs no memory.
  if (out.capacity() < capacity) {
    out.reserve(capacity + capacity / 8);
    platform::PrepareToFill(out.data(), capacity);
  }
  return out;
}

}  // namespace corvane::base
