// Calls of the operating system that an interrupt can cut short.
#pragma once

#include <cerrno>

namespace hs {

// Makes call() again for as long as it fails because it was interrupted: a negative
// result with errno EINTR. Returns the first other result, errno as the call left it.
template <class Call>
auto RetryOnEintr(Call call) -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (!(result < 0) || errno != EINTR) return result;
  }
}

}  // namespace hs
