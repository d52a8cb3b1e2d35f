// A process whose memory has run out: the run must still end as every failing system
// call ends, with its message and the error line of ENOMEM, not by an abort. Each case
// runs in a forked copy of the test process that has used up its address space.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <new>
#include <string>

#include "base/messages.h"
#include "driver/cmdline.h"
#include "platform/interrupt.h"
#include "platform/primitives.h"
#include "tests/support/capture.h"
#include "tests/support/process.h"

namespace hs {
namespace {

void ExpectSystemError(const test::Forked& f, const std::string& message, int error) {
  ASSERT_TRUE(WIFEXITED(f.status)) << "ended by signal " << WTERMSIG(f.status) << "\n" << f.err;
  EXPECT_EQ(WEXITSTATUS(f.status), 1);
  EXPECT_EQ(f.err, "\n" + message + "\n" + test::ErrnoLine(error));
}

class OutOfMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::kUnderAddressSanitizer) GTEST_SKIP() << "the sanitizer's allocator never fails";
  }
};

// The message routines take no memory: a long message and its error line still appear.
TEST_F(OutOfMemory, TheFatalRoutinesNeedNoMemory) {
  const std::string path(300, 'd');
  struct Case {
    std::function<void()> end;
    std::string message;
  };
  const Case cases[] = {
      {[&] {
         errno = ENOMEM;
         SystemErrorMessage("Unable to map %s:%d to addr 0x%08x, base=0x%08x, code = %ld\n",
                            path.c_str(), 65536, 0x4400000u, 0u, ENOMEM);
       },
       "Unable to map " + path + ":65536 to addr 0x04400000, base=0x00000000, code = 12\n"},
      // Host memory that runs out elsewhere reaches the terminate handler.
      {[] {
         try {
           throw std::bad_alloc();
         } catch (...) {
           OnTerminate();
         }
       },
       "Out of memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ExpectSystemError(test::RunForked([&] {
                        test::UseUpMemory();
                        c.end();
                      }),
                      c.message, ENOMEM);
  }
}

// The window's own bookkeeping of a commit, a view or a reservation is memory too: when
// there is none, the call fails with ENOMEM as the system's own would, and its caller
// ends the run with its message.
TEST_F(OutOfMemory, TheWindowFailsItsCallsWithENOMEM) {
  const test::Forked f = test::RunForked([] {
    EnsureWindow();
    test::UseUpMemory();
    const int r = MapZeroes(0x4000000, 0x20000);
    std::printf("MapZeroes %d errno %d\n", r, errno);
    AllocZeroes(0x10000);
  });
  EXPECT_EQ(f.out, "MapZeroes -1 errno " + std::to_string(ENOMEM) + "\n");
  ExpectSystemError(f, "VirtualAlloc failed in ChooseAddress, bytes_to_allocate = 65536\n", ENOMEM);
}

// No room for the interrupt handler's thread: a failing system call as well.
TEST_F(OutOfMemory, AnInterruptHandlerThatCannotStartEndsTheRun) {
  const test::Forked f = test::RunForked([] {
    const rlim_t size = test::ProcStatusBytes("VmSize");
    const rlimit limit{size, size};
    setrlimit(RLIMIT_AS, &limit);
    InstallInterruptHandler([](int) {});
  });
  ExpectSystemError(f, "Unable to start the interrupt handler", EAGAIN);
}

}  // namespace
}  // namespace hs
