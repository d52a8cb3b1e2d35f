// hoardsift-family: collects a database together with the databases made against it.
#include "base/messages.h"
#include "family/family.h"
#include "family/messages.h"
#include "platform/streams.h"

// The library's fatal routines end this program at once: no pause, one line on the error
// stream (and one on what the failure leaves), exit status 1.
extern "C" const hs::TerminationSeam* hoardsift_termination_seam() {
  static const hs::TerminationSeam seam = hs::ImmediateSeam(hs::family::ProgramMessage);
  return &seam;
}

int main(int argc, char** argv) {
  hs::OpenStandardStreams();
  return hs::family::Main(argc, argv);
}
