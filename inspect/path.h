// A path of references from a database's root as data: the steps of the walk, each an
// object and the index of the word followed in it; the last step may be the object that
// the path leads to, without a word.
#pragma once

#include <vector>

#include "image/walk.h"

namespace hs::inspect {

using namespace image;

class JsonWriter;
using image::kNoWord;
using image::PathStep;

// The path whole, as a JSON array: first {"root": <the header's root>}, then a step
// {"object": ..., "word": ...} per reference followed, and {"object": ...} for an object
// the path leads to.
void PathJson(JsonWriter& j, Word root, const std::vector<PathStep>& steps);

}  // namespace hs::inspect
