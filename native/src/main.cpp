/*
 * Hands the arguments to main_entry and returns its result as the exit code.
 */
#include "app/main_entry.h"

int main(int argc, char** argv) {
  return tg::main_entry(argc, argv);
}
