/*
 * Runs the command line first, and the app only if that yields no exit status.
 */
#include <iostream>

#include "app.h"
#include "cli.h"

int main(int argc, char** argv) {
  if (auto status = nubo::run_command_line(argc, argv, std::cout, std::cerr)) return *status;
  nubo::run();
}
