/*
 * Turns the engine's flat cache record into the cache's own item: each flag keeps its id and has
 * its type-tagged value mapped onto the variant, then the scalar fields are copied one by one.
 */
#include "engine/cache_engine_clean_files_data.h"

namespace Velqa::Caching {

CacheEngineCleanFilesData ToCacheEngineCleanFilesData(const CoreSdk::EngineCacheValue* value,
                                                      std::deque<std::string>& texts) {
  using Type = CoreSdk::EngineFlagValueType;
  CacheEngineCleanFilesData data;
  if (!value) return data;
  if (value->flags) {
    data.flags.reserve(value->flagCount);
    for (std::uint64_t index = 0; index < value->flagCount; ++index) {
      const CoreSdk::EngineFlagValue& flag = value->flags[index];
      // The value starts as false, so a flag of an unknown type is still kept, with its id and a
      // false value.
      EngineFlag converted{flag.id, false};
      switch (static_cast<Type>(flag.type)) {
        case Type::SignedNumber:
          converted.value = flag.value.i64;
          break;
        case Type::UnsignedNumber:
          converted.value = flag.value.u64;
          break;
        case Type::Text:
          // A null text pointer is stored as an empty string, so the view built from it never
          // refers to null.
          texts.emplace_back(flag.value.text ? flag.value.text : "");
          converted.value = std::string_view(texts.back());
          break;
        case Type::Bool:
          // Only the first byte of the value decides the bool.
          converted.value = flag.value.bytes[0] != 0;
          break;
        default:
          break;
      }
      data.flags.push_back(converted);
    }
  }
  data.u64Value = value->u64Value;
  data.i64Value1 = value->i64Value1;
  data.i64Value2 = value->i64Value2;
  data.u32Value1 = value->u32Value1;
  data.u32Value2 = value->u32Value2;
  data.i64Value3 = value->i64Value3;
  // Any nonzero value counts as true.
  data.boolValue = value->boolValue != 0;
  data.u32Value3 = value->u32Value3;
  return data;
}

}  // namespace Velqa::Caching
