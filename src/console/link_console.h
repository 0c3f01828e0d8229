#pragma once
// The broker connection command line priceloom-broker. JSON mode (--json --non-interactive
// --stdin): one request on standard input, exactly one JSON document on standard output, exit
// status 0 (ok), 1 (refused) or 2 (bad flags or unreadable input). Prompt mode (--interactive):
// the owner registers one connection at a console, typing the secrets at hidden prompts.
// Secrets reach the command only on standard input and leave it only into the keychain.
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "console/broker_service.h"
#include "console/link_dispatch.h"
#include "connections/credentials.h"

namespace priceloom::console {

// A provider's connection test: verdicts of (payload, profile), blocking until it has finished.
using ConnectionTest = std::function<Json(const connections::CredentialSource& payload, std::string_view profile)>;

struct ConnectionTests {  // an empty test: none for that provider
  ConnectionTest kis;
  ConnectionTest kiwoom;
  ConnectionTest toss;
};

// The verifier over a fixed table of kis, kiwoom and toss tests, built once: nullopt for any
// other id or an empty test; otherwise the test's verdicts unchanged. Errors of a test are not
// caught (the dispatcher's guard answers them).
Verifier make_default_verifier(ConnectionTests tests = {});
// a verifier that knows only "kis"
Verifier make_cli_verifier(ConnectionTest kis);
// the three real connection tests, each on its client's own transport
Verifier _default_verifier();
std::unique_ptr<BrokerService> _default_service();

// What one run builds for its request; tests put a memory keychain or scripted tests here.
struct Wiring {
  std::function<std::unique_ptr<BrokerService>()> service = _default_service;
  std::function<Verifier()> verifier = _default_verifier;
  // how the printed follow-up commands name this program ("": as it can be run from here)
  std::string program;
};

// This program as a command a POSIX shell runs: "priceloom-broker" when that name on PATH is
// this very file, else its absolute path (quoted when it needs quoting).
std::string runnable_program();

// What --help prints: the two modes, the actions and how to switch the data source mode,
// with `program` as the command.
std::string usage_text(const std::string& program);

// Prompt mode. `terminal_input`: the input is the process's terminal, so hidden prompts turn
// its echo off.
int _interactive_main(std::istream& in, std::ostream& out, const Wiring& wiring = {}, bool terminal_input = false);

void _force_utf8_io();

// `args` without the program name. "--help" (or "-h") without the three JSON flags prints the
// usage on `out` and ends with 0. When `in` is std::cin and standard input is a terminal,
// hidden prompts turn its echo off.
int main(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
         const Wiring& wiring = {});

}  // namespace priceloom::console
