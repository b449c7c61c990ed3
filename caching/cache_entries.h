#pragma once
// The function tables through which the engine side reaches the loader's three
// caches: query, set, remove and cleanup with the cache object as context. No
// error leaves an entry; each answers a CacheCallStatus.

#include "engine/abi/engine_abi.h"

namespace Velqa::Caching {

class CacheEngineCleanFiles;
class CacheFileHash;
class CacheFileUrl;

CoreSdk::CacheInstanceFunctions EngineCleanFilesCacheFunctions(CacheEngineCleanFiles* cache);
CoreSdk::CacheInstanceFunctions FileHashCacheFunctions(CacheFileHash* cache);
CoreSdk::CacheInstanceFunctions UrlCacheFunctions(CacheFileUrl* cache);

}  // namespace Velqa::Caching
