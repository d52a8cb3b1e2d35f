// The three standard descriptors of a program.
#pragma once

namespace hs {

// Makes sure that descriptors 0, 1 and 2 are open, opening /dev/null on any that is
// closed. A program calls it first, before it opens any file: a file opened while one of
// them is closed would get its number, and the output meant for that stream would be
// written into the file. Ends the program with "Unable to open /dev/null" when it cannot.
void OpenStandardStreams();

}  // namespace hs
