#include "housekeeping/host_shield.h"

#include <atomic>
#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/settings.h"

namespace priceloom::housekeeping::host_shield {

namespace {

// Set once the mitigation is on; it cannot be turned off again for the process.
std::atomic<bool> g_applied{false};

#ifdef _WIN32
std::optional<bool> windows_set_policy(int policy) {
  HMODULE kernel32 = ::LoadLibraryW(L"kernel32.dll");
  if (!kernel32) return std::nullopt;
  // looked up at run time: older Windows versions do not have it
  using SetPolicy = BOOL(WINAPI*)(int, PVOID, SIZE_T);
  auto fn = reinterpret_cast<SetPolicy>(::GetProcAddress(kernel32, "SetProcessMitigationPolicy"));
  if (!fn) return std::nullopt;
  std::uint32_t flags = 1;  // DisableExtensionPoints; the other bits are reserved
  return fn(policy, &flags, sizeof flags) != 0;
}
#endif

}  // namespace

const System& current_system() {
  static const System system = [] {
    System s;
#ifdef _WIN32
    s.windows = true;
    s.set_policy = windows_set_policy;
#else
    s.windows = false;
    s.set_policy = [](int) -> std::optional<bool> { return std::nullopt; };
#endif
    s.env = [](std::string_view name) { return settings::env(name); };
    return s;
  }();
  return system;
}

bool block_injected_dlls(const System& system) {
  if (g_applied) return true;
  if (!system.windows) return false;
  try {
    if (system.env && system.env("HARBORLINE_ALLOW_EXTENSION_POINTS") == std::optional<std::string>("1")) return false;
    const auto answer = system.set_policy ? system.set_policy(kExtensionPointDisablePolicy) : std::nullopt;
    g_applied = answer.value_or(false);
  } catch (...) {
    g_applied = false;
  }
  return g_applied;
}

bool block_injected_dlls() { return block_injected_dlls(current_system()); }

namespace testing {
void reset() { g_applied = false; }
bool applied() { return g_applied; }
}  // namespace testing

}  // namespace priceloom::housekeeping::host_shield
