/*
 * Allocates the zeroed bits of a WordBits; when high is below low there are none, and Holds is
 * false for every address.
 */
#include "heap/bits.h"

#include "base/messages.h"

namespace hs {

WordBits::WordBits(Addr low, Addr high) : low_(low), span_(high >= low ? high - low : 0) {
  if (high < low) return;
  // The 1 counts high itself: a span of 256 bytes has 65 words, in 2 groups.
  const uint64_t words = uint64_t{span_} / 4 + 1;
  const size_t groups = static_cast<size_t>((words + 63) / 64);
  bits_.reset(static_cast<uint64_t*>(std::calloc(groups, 8)));
  if (bits_ == nullptr) {
    SystemErrorMessage("No memory to follow the objects of the database (%u words)",
                       static_cast<uint32_t>(words));
  }
}

}  // namespace hs
