// priceloom-broker: verifies, saves, switches and removes broker connections for the desktop
// manager (JSON on standard input and output), or registers one at a console (--interactive).
#include <iostream>
#include <string>
#include <vector>

#include "console/link_console.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return priceloom::console::main(args, std::cin, std::cout, std::cerr);
}
