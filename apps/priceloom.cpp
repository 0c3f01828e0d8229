// The MCP server on stdio: stdout carries the protocol only, everything else goes to stderr.
#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <iostream>

#include "housekeeping/host_shield.h"
#include "platform/error.h"
#include "platform/memory.h"
#include "platform/settings.h"
#include "platform/stop_signals.h"
#include "server/tool_server.h"

int main(int argc, char** argv) {
  // A page the process has not touched yet costs tens of microseconds on a virtual machine, and
  // a call's working set (a session of bars is 150 KB, a reply several times that) would come
  // in fresh pages every time: blocks up to 1 MiB come from the heap rather than their own
  // mapping, and up to 2 MiB freed at a heap's top stays for the next call.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 2 << 20);
  priceloom::memory::configure_allocator();
  // before anything can load the Windows user-interface library
  priceloom::housekeeping::host_shield::block_injected_dlls();
  using namespace priceloom;
  // a client that went away must not kill the server mid-write; the write just fails
  std::signal(SIGPIPE, SIG_IGN);
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::cout << "priceloom " << settings::product_version() << std::endl;
    return 0;
  }
  if (argc > 1) {
    std::cerr << "사용법: priceloom [--version]  (MCP 서버를 stdio로 실행해요 / serves MCP on stdio)\n";
    return 2;
  }
  try {
    settings::validate_endpoint_overrides();
  } catch (const Error& e) {
    std::cerr << e.message() << '\n';
    return 2;
  }
  // SIGTERM, SIGINT and SIGHUP end the server as the end of its input does (calls answered, its
  // own files removed): blocked here, before any thread starts, and waited for by a thread of
  // their own
  stop_signals::watch();
  std::ios::sync_with_stdio(false);
  // an allocation that fails leaves room for the call to unwind and be answered (memory freed
  // by large calls goes back to the system from a thread started once initialize is answered)
  memory::install_reserve();
  try {
    // standard input, ended early by a stop signal
    stop_signals::StopInput input_buffer(STDIN_FILENO);
    std::istream input(&input_buffer);
    return server::run_server(input, std::cout, std::cerr);  // every reply is flushed as it is written
  } catch (const std::exception& e) {
    std::cerr << "priceloom: " << e.what() << '\n';
    return 1;
  }
}
