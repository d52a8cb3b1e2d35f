// A path of references from a database's root as data: the steps of the walk, each an
// object and the index of the word followed in it; the last step may be the object that
// the path leads to, without a word.
#pragma once

#include <vector>

#include "platform/window.h"

namespace hs::inspect {

class JsonWriter;

// The word of a step that ends the path at an object.
constexpr Word kNoWord = 0xFFFFFFFF;

struct PathStep {
  Addr object;
  Word word;  // kNoWord for the object the path leads to
};

// The path whole, as a JSON array: first {"root": <the header's root>}, then a step
// {"object": ..., "word": ...} per reference followed, and {"object": ...} for an object
// the path leads to.
void PathJson(JsonWriter& j, Word root, const std::vector<PathStep>& steps);

}  // namespace hs::inspect
