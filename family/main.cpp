// hoardsift-family: collects a database together with the databases made against it.
#include <cstdio>
#include <cstdlib>

#include "base/messages.h"
#include "family/family.h"
#include "family/messages.h"
#include "platform/streams.h"

namespace {

// The library's fatal routines end this program at once: no pause, one line on the error
// stream (and one on what the failure leaves), exit status 1.
void NoPause() {}

void End(int, bool) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

void Sink(hs::MessageKind kind, const char* text, int error) {
  hs::family::ProgramMessage(kind, text, error);
}

const hs::TerminationSeam kSeam = {NoPause, End, Sink};

}  // namespace

extern "C" const hs::TerminationSeam* hoardsift_termination_seam() {
  return &kSeam;
}

int main(int argc, char** argv) {
  hs::OpenStandardStreams();
  return hs::family::Main(argc, argv);
}
