#include "platform/streams.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/messages.h"
#include "base/retry.h"
#include "platform/sys.h"

namespace hs {

void OpenStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat st;
    if (g_sys.fstat(fd, &st) == 0 || errno != EBADF) continue;
    // The open gets the lowest free number, fd itself, since the ones below it are open.
    if (RetryOnEintr([] { return g_sys.open("/dev/null", O_RDWR, 0); }) < 0) {
      SystemErrorMessage("Unable to open %s", "/dev/null");
    }
  }
}

}  // namespace hs
