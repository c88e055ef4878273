// The one symbol the graphical module exports; everything else in it stays hidden (see
// native/CMakeLists.txt), so its copies of shared code never meet the executable's.
#include "app/run.h"

extern "C" __attribute__((visibility("default"))) int tg_graphical_main(int argc, char** argv) {
  return tg::run(argc, argv);
}
