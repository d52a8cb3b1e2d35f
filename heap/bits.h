// One bit for each word of an address range: the passes' records of the objects they
// have met (copies made, objects walked or merged), kept beside the objects themselves.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/prefetch.h"
#include "platform/window.h"

namespace hs {

// One bit per word of [low, high], high included: the word 0 of an object of length 0
// that fills the range lies at high. The bits come zeroed from calloc, so that the pages
// of a large range that no bit is set in are never made resident.
class WordBits {
 public:
  WordBits() = default;
  WordBits(Addr low, Addr high);
  WordBits(WordBits&&) = default;
  WordBits& operator=(WordBits&&) = default;

  bool Holds(Addr a) const { return bits_ != nullptr && a - low_ <= span_; }
  // For an address that Holds: its word's bit.
  bool Get(Addr a) const {
    const Word i = (a - low_) / 4;
    return (bits_[i / 64] >> (i % 64) & 1) != 0;
  }
  void Set(Addr a) {
    const Word i = (a - low_) / 4;
    bits_[i / 64] |= uint64_t{1} << (i % 64);
  }
  // Asks for the bit's memory, for a Get or Set soon after.
  void Prefetch(Addr a) const {
    if (Holds(a)) PrefetchLine(&bits_[(a - low_) / 256]);
  }

 private:
  struct Free {
    void operator()(uint64_t* p) const { std::free(p); }
  };
  Addr low_ = 0;
  Word span_ = 0;  // high - low
  std::unique_ptr<uint64_t[], Free> bits_;
};

// WordBits over the two ranges of a database's areas.
class AreaBits {
 public:
  AreaBits() = default;
  AreaBits(Addr i_low, Addr i_high, Addr m_low, Addr m_high)
      : i_(i_low, i_high), m_(m_low, m_high) {}
  // Whether a lies in one of the ranges (ends included), and its bit there.
  bool Holds(Addr a) const { return i_.Holds(a) || m_.Holds(a); }
  bool Get(Addr a) const { return i_.Holds(a) ? i_.Get(a) : m_.Holds(a) && m_.Get(a); }
  void Set(Addr a) {
    if (i_.Holds(a)) {
      i_.Set(a);
    } else if (m_.Holds(a)) {
      m_.Set(a);
    }
  }
  void Prefetch(Addr a) const {
    i_.Prefetch(a);
    m_.Prefetch(a);
  }

 private:
  WordBits i_, m_;
};

}  // namespace hs
