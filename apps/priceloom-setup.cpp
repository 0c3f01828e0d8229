// priceloom-setup: registers the server in the AI assistants' configurations (or removes it).
#include <iostream>
#include <string>
#include <vector>

#include "housekeeping/desktop_enroll.h"

int main(int argc, char** argv) {
  namespace enroll = priceloom::housekeeping::desktop_enroll;
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return enroll::run(args, enroll::system_host(argc > 0 ? argv[0] : ""), std::cout, std::cerr);
}
