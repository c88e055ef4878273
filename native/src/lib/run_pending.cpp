// Stand-in for builds without the desktop framework: the graphical start fails cleanly.
#include <cstdio>

#include "lib/run.h"

namespace tg {

int run(int, char**) {
  std::fputs("TesselGrove could not start: this build has no graphical shell\n", stderr);
  return 101;
}

}  // namespace tg
