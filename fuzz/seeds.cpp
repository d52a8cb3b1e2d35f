// hoardsift_fuzz_seeds DIR
//
// Writes the fuzzer's seed inputs into DIR: databases of the test kit's shapes (mixed with
// several seeds, demo, small code and stacks) framed with their parents and with the
// flag combinations of a run.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "testkit/testkit.h"
#include "tests/support/fuzz_input.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hoardsift_fuzz_seeds DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  struct Seed {
    const char* shape;
    double fraction;
    uint64_t seed;
  };
  const Seed seeds[] = {{"mixed", 1, 1},     {"mixed", 1, 2}, {"mixed", 1, 3},
                        {"mixed", 1, 4},     {"mixed", 1, 5}, {"mixed", 1, 6},
                        {"demo", 0.1, 1},    {"demo", 1, 2},  {"code", 0.05, 1},
                        {"stacks", 0.05, 1}, {"io", 0.1, 1},  {"cycles", 0.05, 1}};
  // plain, -c, -c -s, -v -c, -v
  const uint8_t flag_sets[][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {1, 0, 1}, {0, 0, 1}};
  int written = 0;
  try {
    for (const Seed& s : seeds) {
      tk::Shape shape = tk::MakeShape(s.shape, s.fraction, s.seed);
      hs::test::FuzzCase c;
      if (shape.parent) {
        shape.db.SetParent("p", shape.parent->header().created_date);
        c.parent = shape.parent->Image().Bytes();
      }
      c.db = shape.db.Image().Bytes();
      for (int f = 0; f < 2; ++f) {
        const uint8_t* flags = flag_sets[(written + f) % 5];
        c.c_flag = flags[0] != 0;
        c.s_flag = flags[1] != 0;
        c.v_flag = flags[2] != 0;
        const std::vector<uint8_t> input = hs::test::EncodeFuzzInput(c);
        char name[128];
        std::snprintf(name, sizeof name, "%s/seed-%s-%g-%llu-%d", dir.c_str(), s.shape, s.fraction,
                      static_cast<unsigned long long>(s.seed), f);
        tk::WriteFileBytes(name, input);
      }
      written += 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hoardsift_fuzz_seeds: %s\n", e.what());
    return 1;
  }
  std::printf("%d seed inputs in %s\n", written, dir.c_str());
  return 0;
}
