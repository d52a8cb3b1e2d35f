/*
 * Writes a path of references as a JSON array of one-line objects, root first, leaving out the
 * word where none is followed.
 */
#include "inspect/path.h"

#include "inspect/json.h"

namespace hs::inspect {

void PathJson(JsonWriter& j, Word root, const std::vector<PathStep>& steps) {
  j.BeginArray();
  j.BeginShortObject();
  j.Field("root", root);
  j.EndObject();
  for (const PathStep& s : steps) {
    j.BeginShortObject();
    j.Field("object", s.object);
    if (s.word != kNoWord) j.Field("word", s.word);
    j.EndObject();
  }
  j.EndArray();
}

}  // namespace hs::inspect
