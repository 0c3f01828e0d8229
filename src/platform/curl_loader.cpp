// libcurl, loaded when the first transfer needs it instead of at every start: the library
// brings some thirty others (TLS, HTTP/2, IDN, Kerberos, LDAP ...) that a server answering
// `initialize`, `tools/list` or a cache hit never uses. These are the curl functions the code
// calls, each passing its arguments on to the loaded library. Without the library a handle
// cannot be made (curl_easy_init gives null), which the transport reports as its error.
#define CURL_DISABLE_TYPECHECK  // the checking macros would replace the definitions below
#include <curl/curl.h>

#include <cstdarg>
#include <string>

#include "platform/call_context.h"
#include "platform/http.h"
#include "platform/lazy_library.h"
#include "platform/log.h"

// The forwarders keep curl.h's own signatures, so the option enum is the last named parameter
// before `...`, as in libcurl's own definitions; clang warns about va_start on it.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

namespace {

struct Curl {
  bool loaded = false;
  std::string why;  // why it did not load
#define PRICELOOM_CURL_FUNCTIONS(X) \
  X(curl_global_init)               \
  X(curl_version_info)              \
  X(curl_easy_init)                 \
  X(curl_easy_setopt)               \
  X(curl_easy_perform)              \
  X(curl_easy_getinfo)              \
  X(curl_easy_reset)                \
  X(curl_easy_cleanup)              \
  X(curl_easy_strerror)             \
  X(curl_slist_append)              \
  X(curl_slist_free_all)            \
  X(curl_share_init)                \
  X(curl_share_setopt)              \
  X(curl_share_cleanup)             \
  X(curl_multi_init)                \
  X(curl_multi_add_handle)          \
  X(curl_multi_remove_handle)       \
  X(curl_multi_perform)             \
  X(curl_multi_poll)                \
  X(curl_multi_info_read)           \
  X(curl_multi_cleanup)
#define PRICELOOM_CURL_MEMBER(name) decltype(&::name) name = nullptr;
  PRICELOOM_CURL_FUNCTIONS(PRICELOOM_CURL_MEMBER)
#undef PRICELOOM_CURL_MEMBER
};

const priceloom::lazy::Library& curl_library() {
  static const priceloom::lazy::Library library("libcurl", "libcurl.so.4", "libcurl4", "HTTP 요청");
  return library;
}

const Curl& lib() {
  static const Curl loaded = [] {
    Curl out;
    try {
#define PRICELOOM_CURL_RESOLVE(name) \
  out.name = reinterpret_cast<decltype(out.name)>(curl_library().resolve(#name));
      PRICELOOM_CURL_FUNCTIONS(PRICELOOM_CURL_RESOLVE)
#undef PRICELOOM_CURL_RESOLVE
      out.loaded = true;
    } catch (const priceloom::lazy::LibraryMissing& e) {
      // said where a request needs it (HttpLibraryMissing), not at every start
      Curl none;
      none.why = e.detail().value_or("libcurl.so.4 not loaded");
      return none;
    }
    return out;
  }();
  return loaded;
}

}  // namespace

namespace priceloom::http {
void require_http_library() {
  if (lib().loaded) return;
  // the call's answer cannot be whole without saying so, whatever step catches the failure
  note_missing_library_on_call(std::string(HTTP_LIBRARY_MISSING));
  throw HttpLibraryMissing(std::string(HTTP_LIBRARY_MISSING), lib().why);
}
}  // namespace priceloom::http

// A transfer starts with curl_global_init or curl_easy_init: both load the library. The other
// functions take handles only those give out, so they are never reached without it.
extern "C" {

CURLcode curl_global_init(long flags) {
  return lib().loaded ? lib().curl_global_init(flags) : CURLE_FAILED_INIT;
}

curl_version_info_data* curl_version_info(CURLversion stamp) {
  static curl_version_info_data none{};
  return lib().loaded ? lib().curl_version_info(stamp) : &none;
}

CURL* curl_easy_init() { return lib().loaded ? lib().curl_easy_init() : nullptr; }

// The option number tells the type of the one value after it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = lib().curl_easy_setopt(handle, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = lib().curl_easy_setopt(handle, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = lib().curl_easy_setopt(handle, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = lib().curl_easy_setopt(handle, option, va_arg(ap, curl_off_t));
  } else {
    rc = lib().curl_easy_setopt(handle, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

CURLcode curl_easy_perform(CURL* handle) { return lib().curl_easy_perform(handle); }

// every piece of information is written through a pointer
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return lib().curl_easy_getinfo(handle, info, out);
}

void curl_easy_reset(CURL* handle) { lib().curl_easy_reset(handle); }

void curl_easy_cleanup(CURL* handle) { lib().curl_easy_cleanup(handle); }

const char* curl_easy_strerror(CURLcode code) {
  return lib().loaded ? lib().curl_easy_strerror(code) : "HTTP library libcurl.so.4 not loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) { return lib().curl_slist_append(list, text); }

void curl_slist_free_all(curl_slist* list) {
  if (list) lib().curl_slist_free_all(list);
}

CURLSH* curl_share_init() { return lib().loaded ? lib().curl_share_init() : nullptr; }

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  va_list ap;
  va_start(ap, option);
  CURLSHcode rc;
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
    rc = lib().curl_share_setopt(share, option, va_arg(ap, int));
  } else if (option == CURLSHOPT_LOCKFUNC || option == CURLSHOPT_UNLOCKFUNC) {
    rc = lib().curl_share_setopt(share, option, va_arg(ap, void (*)()));
  } else {
    rc = lib().curl_share_setopt(share, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

CURLSHcode curl_share_cleanup(CURLSH* share) { return lib().curl_share_cleanup(share); }

CURLM* curl_multi_init() { return lib().loaded ? lib().curl_multi_init() : nullptr; }

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) { return lib().curl_multi_add_handle(multi, handle); }

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) { return lib().curl_multi_remove_handle(multi, handle); }

CURLMcode curl_multi_perform(CURLM* multi, int* running) { return lib().curl_multi_perform(multi, running); }

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd* extra, unsigned int extra_count, int timeout_ms, int* ready) {
  return lib().curl_multi_poll(multi, extra, extra_count, timeout_ms, ready);
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) { return lib().curl_multi_info_read(multi, queued); }

CURLMcode curl_multi_cleanup(CURLM* multi) { return lib().curl_multi_cleanup(multi); }

}  // extern "C"
