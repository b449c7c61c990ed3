// A wintrust.dll of a system that verifies catalogs with SHA-1 only: it has the
// older context call but not the one that takes a hash algorithm.

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int CryptCATAdminAcquireContext(void** catAdmin, const void*, unsigned) {
  static int context;
  *catAdmin = &context;
  return 1;
}

EXPORT int CryptCATAdminReleaseContext(void*, unsigned) { return 1; }
