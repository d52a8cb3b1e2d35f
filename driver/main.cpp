/*
 * Hands the arguments to hs::Main and returns its exit status.
 */
#include "driver/cmdline.h"

int main(int argc, char** argv) {
  return hs::Main(argc, argv);
}
