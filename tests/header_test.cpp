// The header record read from a file into the window, and its report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "platform/primitives.h"
#include "store/format.h"
#include "testkit/format.h"
#include "tests/support/capture.h"

namespace hs {
namespace {

// A header region of 64 KB holding the record, as the test kit encodes it.
std::vector<uint8_t> Region(const tk::Header& h) {
  // Zeros fill whatever the record doesn't cover, so the file is exactly as long as the 0x10000
  // bytes Load asks for.
  std::vector<uint8_t> bytes(0x10000, 0);
  const auto record = h.Encode();
  std::copy(record.begin(), record.end(), bytes.begin());
  return bytes;
}

// Each test takes a record through a real file and the window before reporting on it, so the test
// kit's encoding and DatabaseHeader must agree on where the fields lie. The window is shared by
// the whole process, hence the reset on both sides of a test.
class HeaderReport : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetWindow();
    // The report prints dates in local time; fixing the zone keeps the expected text the same on
    // every machine, and tzset makes the C library take up the change.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override { ResetWindow(); }

  // Writes the bytes to a file and reads the region into the window at address.
  const DatabaseHeader* Load(const tk::Header& h, Addr address) {
    const std::string path = dir_.File("db");
    tk::WriteFileBytes(path, Region(h));
    test::Outcome o;
    o = test::Capture([&] {
      const File f = OpenForReading(path.c_str(), nullptr);
      ReadIn(path.c_str(), address, 0x10000, f, 0);
      CloseFile(f, path.c_str(), "(test)");
    });
    // The loading code can end the run with a message instead of returning, so this must hold
    // before the record in the window means anything.
    EXPECT_FALSE(o.ended) << o.out << o.err;
    return HeaderAt(address);
  }

  test::TempDir dir_;
};

TEST_F(HeaderReport, PrintsEveryLineOfARecordReadFromAFile) {
  tk::Header r;
  r.header = 0x04000000;
  r.header_length = 0x10000;
  r.initial_length = 0x40000;
  r.file_length = 0x60000;
  r.file_handle = 0x11;
  r.mode = 0x81;
  r.path = 0x22;
  // The pointer equals the bottom, which makes this the empty area: 0 pages. Its table of 16
  // entries of 4 bytes ends at 0x04030000 + 0x40.
  r.m_area = {16, 0x30000, 0x10000, 0x1111, 8, 0, 0x04030000, 0x04800000, 0x04900000, 0x04800000};
  // The pointer stands 0x20001 bytes above the bottom. One byte past two 64 KB pages counts as a
  // third, so the report says 3 pages. Page_size is left at 0 here, and 64 KB is then the size
  // counted with.
  r.i_area = {32, 0x10000,    0x20000,    0x5555,     2,
              0,  0x04010000, 0x04100000, 0x04300000, 0x04100000 + 2 * 0x10000 + 1};
  r.next_page = 7;
  r.root = 0x04100008;
  r.created_date = 883991043;
  r.modified_date = 1732383059;
  r.SetCpuText("WNT - i386");
  // This value, like file_handle, mode and path above, appears nowhere in the report. The parent
  // line prints the parent text, which is empty here.
  r.parent_header = 0x12345678;
  // The io range starts below both areas, so its bottom is the Lowest line, while Highest comes
  // from the top of the m area.
  r.io = {0x0000000C, 0x03F00000, 0x03F01000, 4};
  r.RTS_IF_version = 330;
  const DatabaseHeader* h = Load(r, 0x04000000);

  test::Outcome o = test::Capture([&] { PrintHeader(h); });
  EXPECT_FALSE(o.ended);
  // The whole text is compared, which also fixes the order of the lines and the blank line at the
  // end.
  EXPECT_EQ(o.out,
            "Header record at: 0x04000000\n"
            "header         is 0x04000000\n"
            "header_length  is 65536\n"
            "initial_length is 262144\n"
            "file_length    is 393216\n"
            "ipage_offset   is 65536\n"
            "imax_pages     is 32\n"
            "ipage_table    is 0x04010000..0x04010080\n"
            "i_bottom       is 0x04100000\n"
            "i_top          is 0x04300000\n"
            "i_pointer      is 0x04120001 (3 pages)\n"
            "mpage_offset   is 196608\n"
            "mmax_pages     is 16\n"
            "mpage_table    is 0x04030000..0x04030040\n"
            "m_bottom       is 0x04800000\n"
            "m_top          is 0x04900000\n"
            "m_pointer      is 0x04800000 (0 pages)\n"
            "next_page      is 7\n"
            "Lowest         is 0x03F00000\n"
            "Highest        is 0x04900000\n"
            "root           is 0x04100008\n"
            "nil            is 0x0000000C\n"
            "io_bottom      is 0x03F00000\n"
            "io_top         is 0x03F01000\n"
            "io_spacing     is 4\n"
            "created_date   is Mon Jan 05 09:04:03 1998\n"
            "modified_date  is Sat Nov 23 17:30:59 2024\n"
            "cpu            is WNT - i386\n"
            "parent         is \n"
            "page_size      is 0\n"
            "RTS_IF_version is 330\n"
            "\n");
}

TEST_F(HeaderReport, RecordedPageSizeCountsPagesAndExtremesComeFromAnyArea) {
  // A record held at another address than its header field names; a page size of its
  // own; the m area lowest and the i area highest; a parent; a full 32-byte cpu field.
  tk::Header r;
  r.header = 0x05000000;
  r.header_length = 0x10000;
  r.file_length = -1;
  // With pages of 0x2000 bytes, the m pointer is 0x2000 above its bottom, exactly 1 page, and the
  // i pointer 0x2001 above its own, so 2. Counting in 64 KB pages would give 1 for both.
  r.m_area = {4, 0x30000, 0x10000, 0x1111, 8, 0, 0x05030000, 0x02000000, 0x02008000, 0x02002000};
  r.i_area = {4, 0x10000, 0x20000, 0x5555, 2, 0, 0x05010000, 0x06000000, 0x08000000, 0x06002001};
  r.next_page = -2;
  r.io = {0, 0x05100000, 0x05200000, 0};
  // No terminating zero is left in the field, so the printing has to stop at the field's width.
  r.cpu.fill('C');
  r.SetParentText("/data/base.db");
  r.page_size = 0x2000;
  r.RTS_IF_version = -1;
  const DatabaseHeader* h = Load(r, 0x07000000);

  test::Outcome o = test::Capture([&] { PrintHeader(h); });
  const std::string& out = o.out;
  // The newline in each entry makes the value match to its end; without it "-1" would also match
  // "-10".
  for (const char* line :
       {"Header record at: 0x07000000\n", "header         is 0x05000000\n",
        "file_length    is -1\n", "i_pointer      is 0x06002001 (2 pages)\n",
        "m_pointer      is 0x02002000 (1 pages)\n", "next_page      is -2\n",
        "Lowest         is 0x02000000\n", "Highest        is 0x08000000\n",
        "parent         is /data/base.db\n", "page_size      is 8192\n", "RTS_IF_version is -1\n",
        "created_date   is Thu Jan 01 00:00:00 1970\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  // A newline straight after the 32nd C shows that no bytes of the next field were printed.
  EXPECT_NE(out.find("cpu            is " + std::string(32, 'C') + "\n"), std::string::npos);
}

TEST(DateText, LocalTimeWithTwoDigitDay) {
  struct Case {
    const char* tz;
    int32_t t;
    const char* text;
  };
  // EST5 lies five hours behind UTC, so 09:04:03 becomes 04:04:03. The last case is the largest
  // 32-bit time.
  const Case cases[] = {
      {"UTC", 0, "Thu Jan 01 00:00:00 1970"},
      {"UTC", 883991043, "Mon Jan 05 09:04:03 1998"},
      {"EST5", 883991043, "Mon Jan 05 04:04:03 1998"},
      {"UTC", 2147483647, "Tue Jan 19 03:14:07 2038"},
  };
  for (const Case& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_STREQ(DateText(c.t), c.text) << c.tz << " " << c.t;
  }
}

TEST(Accessors, InSpacesFollowsTheChainWithHalfOpenRanges) {
  ResetWindow();
  // Both descriptors live in this one mapped block. The ranges they describe are never mapped, as
  // the check is on address values alone.
  ASSERT_EQ(MapZeroes(0x01000000, 0x10000), 0);
  SpaceDescriptor* first = SpaceAtAddress(0x01000000);
  // This address is the next field of the first descriptor; links are window addresses, and 0 ends
  // the chain.
  SpaceDescriptor* second = SpaceAtAddress(0x01000100);
  *first = SpaceDescriptor{0x04000000, 0x04100000, 0x04200000, 0x04800000, 0x04800010, 0x01000100};
  *second = SpaceDescriptor{0x03000000, 0x03100000, 0x03100004, 0x03800000, 0x03900000, 0};
  struct Case {
    Addr a;
    bool in;
  };
  // The cases sit on the edges: 0x041FFFFF is the last address of the first i range and
  // 0x04200000, its high end, is already outside. 0x04000000 is a descriptor's base, which belongs
  // to no range.
  const Case cases[] = {
      {0x04100000, true},  {0x041FFFFF, true},  {0x04200000, false}, {0x04800000, true},
      {0x0480000F, true},  {0x04800010, false}, {0x03100000, true},  {0x03100004, false},
      {0x038FFFFC, true},  {0x03900000, false}, {0x04000000, false}, {0x00000000, false},
      {0xFFFFFFFF, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InSpaces(first, c.a), c.in) << std::hex << c.a;
    EXPECT_FALSE(InSpaces(nullptr, c.a));
  }
  // From the second descriptor on, the first one's ranges are not in the chain.
  EXPECT_FALSE(InSpaces(second, 0x04100000));
  EXPECT_TRUE(InSpaces(second, 0x03800000));
  ResetWindow();
}

TEST(Accessors, RootAndToSpace) {
  DatabaseHeader h{};
  h.i_area.pointer = 0x04110000;
  h.i_area.top = 0x04300000;
  h.m_area.pointer = 0x04800000;
  h.m_area.top = 0x04900000;
  EXPECT_EQ(SetRoot(&h, 0x04110008), 0x04110008u);
  EXPECT_EQ(GetRoot(&h), 0x04110008u);
  // Nonzero fillers show that base and next are really cleared, not just left alone.
  SpaceDescriptor to{1, 2, 3, 4, 5, 6};
  EXPECT_EQ(MakeToSpace(&to, &h), &to);
  EXPECT_EQ(to.base, 0u);
  // The low ends come from the areas' pointers, not their bottoms: the to-space is what remains
  // between pointer and top.
  EXPECT_EQ(to.i_low, 0x04110000u);
  EXPECT_EQ(to.i_high, 0x04300000u);
  EXPECT_EQ(to.m_low, 0x04800000u);
  EXPECT_EQ(to.m_high, 0x04900000u);
  EXPECT_EQ(to.next, 0u);
}

}  // namespace
}  // namespace hs
