#include <exception>
#include <iostream>

#include "cli.h"
#include "util/debug_string.h"

int main(int argc, char** argv) {
  try {
    return qel::cli::run(argc, argv);
  } catch (const std::exception& e) {
    // Nothing is expected to throw; if something does, fail like any other
    // command error instead of aborting.
    std::cerr << "Error: " << qel::debug_quote(e.what()) << "\n";
    return 1;
  }
}
