// Message formats that must not compile, one per FORMAT_CASE_ macro; FORMAT_CASE_good
// holds uses that must.
#include <cstdint>
#include <string>

#include "base/messages.h"

// Picks one group of hs::Progress calls at preprocessing time, so each case needs a compile of its
// own, and a build with no known macro stops at #error. The void casts keep the parameters used in
// cases that pass only some of them.
void Cases(const char* outside, int32_t n, uint32_t a) {
  (void)outside;
  (void)n;
  (void)a;
#if defined(FORMAT_CASE_good)
  // Here %ld takes the 32-bit n and %p a uint32_t, not a pointer.
  hs::Progress("%s:%d to 0x%08x at 0x%p, code = %ld\n", outside, n, a, a, n);
  hs::Progress("no conversions, 100%% plain\n");
  hs::Progress("%c_bottom %8x %02x %i\n", 'i', a, a, n);
#elif defined(FORMAT_CASE_runtime_format)
  hs::Progress(outside);
#elif defined(FORMAT_CASE_too_many_args)
  // Six conversions match six arguments, so only their number can be at fault.
  hs::Progress("%d %d %d %d %d %d", n, n, n, n, n, n);
#elif defined(FORMAT_CASE_text_for_integer)
  hs::Progress("%d", outside);
#elif defined(FORMAT_CASE_integer_for_text)
  hs::Progress("%s", n);
#elif defined(FORMAT_CASE_missing_arg)
  hs::Progress("%s and %d", outside);
#elif defined(FORMAT_CASE_extra_arg)
  hs::Progress("%s", outside, n);
#elif defined(FORMAT_CASE_wide_integer)
  // The value 1 would fit 32 bits; it is the argument's type that differs from the good case.
  hs::Progress("%ld", int64_t{1});
#elif defined(FORMAT_CASE_unsupported_conversion)
  hs::Progress("%f", n);
#elif defined(FORMAT_CASE_std_string_arg)
  hs::Progress("%s", std::string(outside));
#else
#error no case chosen
#endif
}
