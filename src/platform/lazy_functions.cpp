// The functions of libxml2, libzip, libcrypto and ICU the program calls, each loading its
// library at its first call (platform/lazy_library.h).
#include <libxml/HTMLparser.h>
#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlmemory.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>
#include <unicode/uversion.h>
#include <zip.h>

#include "platform/lazy_library.h"

namespace priceloom::lazy {

// The Library is a function-local static, so it is built the first time the accessor runs, and C++
// makes that safe when several threads arrive together. Building it only stores four strings; the
// dlopen waits until load or function is called on it. The macros below sit outside the namespace
// and call the accessor by its bare name, which is why the using declarations bring it to global
// scope.
const Library& libxml2() {
  // The last argument is a noun phrase because missing_message puts a particle straight after it:
  // here the text begins "웹 문서(HTML·XML) 읽기에 필요한 libxml2 라이브러리(libxml2.so.2)". A phrase ending in
  // a verb form would break that sentence.
  static const Library library("libxml2", "libxml2.so.2", "libxml2", "웹 문서(HTML·XML) 읽기");
  // Callers get the same object each time, so every libxml2 function below shares one once_flag
  // and one handle. Each function then keeps its own resolved address in a static. If function
  // throws, that static stays uninitialised and the next call tries again, but the load itself is
  // not repeated: the same failure is thrown again.
  return library;
}

const Library& libzip() {
  // The number in the soname is the library's binary interface version. The macro casts each
  // address to the type the included zip.h declares, and nothing checks that cast at run time, so
  // the soname must stay in step with the headers built against. A system with another libzip
  // number gets LibraryMissing instead of a mismatched call.
  static const Library library("libzip", "libzip.so.4", "libzip4", "압축 파일(ZIP) 풀기");
  return library;
}

const Library& libcrypto() {
  // Debian ships libcrypto.so.3 inside the libssl3 package, so the package named to the user
  // differs from the file. EVP_sha256 and EVP_Digest must both come from this one handle, since
  // the pointer the first returns is meant to be passed to the second.
  static const Library library("OpenSSL libcrypto", "libcrypto.so.3", "libssl3", "해시(SHA-256) 계산");
  return library;
}

// the major version the headers name is the one the functions' names carry
const Library& libicu() {
  // PRICELOOM_LAZY_NAME expands the version macro before turning it into text, and adjacent
  // literals are joined at compile time: with headers of major version 72 this gives
  // "libicuuc.so.72" and "libicu72". The functions below are looked up under names with the same
  // suffix, such as u_strToLower_72, so building against other headers moves the file, the package
  // and the symbols together. A number written by hand here could load a library that lacks those
  // symbols.
  static const Library library("ICU", "libicuuc.so." PRICELOOM_LAZY_NAME(U_ICU_VERSION_MAJOR_NUM),
                               "libicu" PRICELOOM_LAZY_NAME(U_ICU_VERSION_MAJOR_NUM), "유니코드 문자 처리");
  // The reference stays valid after the return because the object is static; preload relies on
  // this when it collects the addresses of all four libraries.
  return library;
}

}  // namespace priceloom::lazy

using priceloom::lazy::libcrypto;
using priceloom::lazy::libicu;
using priceloom::lazy::libxml2;
using priceloom::lazy::libzip;

// libxml2: the parser is set up (xmlInitParser, xmlMemSetup) before the first document
PRICELOOM_LAZY_FUNCTION(libxml2, void, xmlInitParser, (), ())
PRICELOOM_LAZY_FUNCTION(libxml2, int, xmlMemSetup,
                        (xmlFreeFunc free_fn, xmlMallocFunc malloc_fn, xmlReallocFunc realloc_fn, xmlStrdupFunc strdup_fn),
                        (free_fn, malloc_fn, realloc_fn, strdup_fn))
PRICELOOM_LAZY_FUNCTION(libxml2, void, xmlSetStructuredErrorFunc, (void* ctx, xmlStructuredErrorFunc handler), (ctx, handler))
PRICELOOM_LAZY_FUNCTION(libxml2, xmlStructuredErrorFunc*, __xmlStructuredError, (), ())
PRICELOOM_LAZY_FUNCTION(libxml2, void**, __xmlStructuredErrorContext, (), ())
PRICELOOM_LAZY_FUNCTION(libxml2, void, xmlResetLastError, (), ())
PRICELOOM_LAZY_FUNCTION(libxml2, xmlParserCtxtPtr, xmlNewParserCtxt, (), ())
PRICELOOM_LAZY_FUNCTION(libxml2, htmlParserCtxtPtr, htmlNewParserCtxt, (), ())
PRICELOOM_LAZY_FUNCTION(libxml2, void, xmlFreeParserCtxt, (xmlParserCtxtPtr ctxt), (ctxt))
PRICELOOM_LAZY_FUNCTION(libxml2, xmlDocPtr, xmlCtxtReadMemory,
                        (xmlParserCtxtPtr ctxt, const char* buffer, int size, const char* url, const char* encoding, int options),
                        (ctxt, buffer, size, url, encoding, options))
PRICELOOM_LAZY_FUNCTION(libxml2, htmlDocPtr, htmlCtxtReadMemory,
                        (xmlParserCtxtPtr ctxt, const char* buffer, int size, const char* url, const char* encoding, int options),
                        (ctxt, buffer, size, url, encoding, options))
PRICELOOM_LAZY_FUNCTION(libxml2, xmlNodePtr, xmlDocGetRootElement, (const xmlDoc* doc), (doc))
PRICELOOM_LAZY_FUNCTION(libxml2, void, xmlFreeDoc, (xmlDocPtr doc), (doc))
PRICELOOM_LAZY_FUNCTION(libxml2, void, xmlFreeEnumeration, (xmlEnumerationPtr cur), (cur))

// libzip: an archive is opened from a buffer and its first member read
PRICELOOM_LAZY_FUNCTION(libzip, void, zip_error_init, (zip_error_t * error), (error))
PRICELOOM_LAZY_FUNCTION(libzip, void, zip_error_fini, (zip_error_t * error), (error))
PRICELOOM_LAZY_FUNCTION(libzip, int, zip_error_code_zip, (const zip_error_t* error), (error))
PRICELOOM_LAZY_FUNCTION(libzip, const char*, zip_error_strerror, (zip_error_t * error), (error))
PRICELOOM_LAZY_FUNCTION(libzip, zip_source_t*, zip_source_buffer_create,
                        (const void* data, zip_uint64_t length, int free_it, zip_error_t* error),
                        (data, length, free_it, error))
PRICELOOM_LAZY_FUNCTION(libzip, void, zip_source_free, (zip_source_t * source), (source))
PRICELOOM_LAZY_FUNCTION(libzip, zip_t*, zip_open_from_source, (zip_source_t * source, int flags, zip_error_t* error),
                        (source, flags, error))
PRICELOOM_LAZY_FUNCTION(libzip, void, zip_discard, (zip_t * archive), (archive))
PRICELOOM_LAZY_FUNCTION(libzip, const char*, zip_strerror, (zip_t * archive), (archive))
PRICELOOM_LAZY_FUNCTION(libzip, zip_int64_t, zip_get_num_entries, (zip_t * archive, zip_flags_t flags), (archive, flags))
PRICELOOM_LAZY_FUNCTION(libzip, void, zip_stat_init, (zip_stat_t * stat), (stat))
PRICELOOM_LAZY_FUNCTION(libzip, int, zip_stat_index, (zip_t * archive, zip_uint64_t index, zip_flags_t flags, zip_stat_t* stat),
                        (archive, index, flags, stat))
PRICELOOM_LAZY_FUNCTION(libzip, zip_file_t*, zip_fopen_index, (zip_t * archive, zip_uint64_t index, zip_flags_t flags),
                        (archive, index, flags))
PRICELOOM_LAZY_FUNCTION(libzip, zip_int64_t, zip_fread, (zip_file_t * file, void* buffer, zip_uint64_t length),
                        (file, buffer, length))
PRICELOOM_LAZY_FUNCTION(libzip, const char*, zip_file_strerror, (zip_file_t * file), (file))
PRICELOOM_LAZY_FUNCTION(libzip, int, zip_fclose, (zip_file_t * file), (file))

// libcrypto: SHA-256 only
PRICELOOM_LAZY_FUNCTION(libcrypto, unsigned char*, SHA256, (const unsigned char* data, size_t length, unsigned char* md),
                        (data, length, md))
PRICELOOM_LAZY_FUNCTION(libcrypto, const EVP_MD*, EVP_sha256, (), ())
PRICELOOM_LAZY_FUNCTION(libcrypto, int, EVP_Digest,
                        (const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type, ENGINE* impl),
                        (data, count, md, size, type, impl))

// ICU: character properties and case mapping
PRICELOOM_LAZY_FUNCTION(libicu, int8_t, u_charType, (UChar32 c), (c))
PRICELOOM_LAZY_FUNCTION(libicu, int32_t, u_charDigitValue, (UChar32 c), (c))
PRICELOOM_LAZY_FUNCTION(libicu, int32_t, u_getIntPropertyValue, (UChar32 c, UProperty which), (c, which))
PRICELOOM_LAZY_FUNCTION(libicu, const char*, u_errorName, (UErrorCode code), (code))
PRICELOOM_LAZY_FUNCTION(libicu, int32_t, u_strToLower,
                        (UChar * dest, int32_t capacity, const UChar* src, int32_t length, const char* locale, UErrorCode* error),
                        (dest, capacity, src, length, locale, error))
PRICELOOM_LAZY_FUNCTION(libicu, int32_t, u_strToUpper,
                        (UChar * dest, int32_t capacity, const UChar* src, int32_t length, const char* locale, UErrorCode* error),
                        (dest, capacity, src, length, locale, error))
