#pragma once
// Keeps other programs from injecting DLLs into the process on Windows: turns on the
// extension-point-disable process mitigation (no global window hooks, AppInit DLLs, layered
// service providers or input method editors). Must run before anything loads user32.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace priceloom::housekeeping::host_shield {

// ProcessExtensionPointDisablePolicy in Windows' PROCESS_MITIGATION_POLICY enumeration.
inline constexpr int kExtensionPointDisablePolicy = 6;

// True when the mitigation is on in this process (turned on now or earlier). False off
// Windows, when HARBORLINE_ALLOW_EXTENSION_POINTS is exactly "1", or when turning it on
// failed (a later call tries again). Never throws, writes nothing.
bool block_injected_dlls();

// The operating system as block_injected_dlls sees it; replaced in tests.
struct System {
  bool windows = false;
  std::function<std::optional<std::string>(std::string_view)> env;
  // Looks up SetProcessMitigationPolicy by name and calls it with (policy, &value, 4), value 1.
  // nullopt when the library or the function is missing; otherwise whether Windows answered
  // nonzero. May throw.
  std::function<std::optional<bool>(int policy)> set_policy;
};
const System& current_system();
bool block_injected_dlls(const System& system);

namespace testing {
void reset();      // the process flag back to "not applied"
bool applied();
}  // namespace testing

}  // namespace priceloom::housekeeping::host_shield
