// The thread that writes a result's finished pages while the copy goes on: it writes what
// is published, in order, and nothing while the interrupt handler holds the gate.
#include "platform/behind.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/interrupt.h"
#include "platform/threads.h"
#include "testkit/format.h"
#include "tests/support/capture.h"

namespace hs {
namespace {

TEST(BackgroundWriter, WritesWhatIsPublishedAndNothingOnceTheHandlerHasBegun) {
  if (!SeveralProcessors()) GTEST_SKIP() << "needs two processors";
  test::TempDir dir;
  const std::string name = dir.File("out");
  const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  std::vector<unsigned char> memory(3 << 20);
  for (size_t i = 0; i < memory.size(); ++i)
    memory[i] = static_cast<unsigned char>(i * 7 + i / 4096);
  const auto size = [fd] {
    struct stat st;
    fstat(fd, &st);
    return st.st_size;
  };

  BackgroundWriter writer;
  ASSERT_TRUE(writer.Start(fd, memory.data(), 4096));
  writer.Publish(1 << 20);
  // While the gate is held, as by a handler that has begun, nothing more is written.
  size_t before = 0;
  {
    const HandlerHeldOff handler;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    before = static_cast<size_t>(size());
    writer.Publish(2 << 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(static_cast<size_t>(size()), before);
  }
  EXPECT_LE(before, size_t{4096 + (1 << 20)});
  EXPECT_EQ(writer.Finish(), size_t{2 << 20});
  close(fd);
  const std::vector<uint8_t> bytes = tk::ReadFileBytes(name);
  ASSERT_EQ(bytes.size(), size_t{4096 + (2 << 20)});
  EXPECT_TRUE(std::equal(bytes.begin() + 4096, bytes.end(), memory.begin()));
}

}  // namespace
}  // namespace hs
