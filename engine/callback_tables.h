#pragma once
// The function tables of the parameters record: what the closed modules call,
// each entry a plain function with the loader as its context. No exception
// leaves an entry: a caught error is logged and answered with a status.

#include <array>

#include "engine/abi/engine_abi.h"

namespace Velqa::CoreSdk {

// The pairs and tables the record points to; they live inside the loader.
struct LoaderTables {
  CallbackPair coreInitializer{};
  CallbackPair createPluginInstance{};
  CallbackPair releasePluginInstance{};
  std::array<CallbackPair, 5> localPairs{};
  LocalScannerFunctions local{};
  std::array<CallbackPair, 10> objectPairs{};
  LocalScannerObjectFunctions object{};
  std::array<CallbackPair, 7> infoPairs{};
  LocalScannerInfoFunctions info{};
  std::array<CallbackPair, 4> prefixPairs{};
  PrefixFunctions prefix{};
  std::array<CallbackPair, 6> cloudPairs{};
  ProtectionCloudFunctions cloud{};
  std::array<CallbackPair, 3> falsePositivePairs{};
  FalsePositiveFunctions falsePositive{};
  std::array<CallbackPair, 5> urlPairs{};
  UrlCheckerFunctions url{};
};

// The record's own three pairs, the prefix table and the three cloud tables
// (with `context` as context).
void FillRecordPairs(void* context, LoaderTables& tables, CoreInitializeParameters& parameters);
// The local scanner's tables and the record's pointer to them.
void FillCallbackTables(void* context, LoaderTables& tables, CoreInitializeParameters& parameters);

CoreResult CoreInitializerCallback(void* context, CoreType type, const void* pluginConfig, void** output);
CoreResult CreatePluginInstance(void* context, CoreType type, PluginInstance** instance);
CoreResult ReleasePluginInstanceCallback(void* context, CoreType type, PluginInstance* instance);

// Release functions handed out with allocated results.
void ReleaseEngineObject(qirm::EngineObjectV1** object);
void ReleaseTextList(TextList* list);
// Entry 5 of the information table: copies the object's texts (count 0 when
// the array cannot be allocated).
void CopyEngineTextList(qirm::plugins::localscanner::TextListV1* object, TextList* list,
                        ReleaseTextListFunction* release);

}  // namespace Velqa::CoreSdk
