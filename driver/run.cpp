#include "driver/run.h"

namespace hs {

int CollectionRun() { return 0; }

}  // namespace hs
