/*
 * Creates and destroys the engine's file objects, pairing each with the handle returned by the
 * caller's open callback and returning that handle to the close callback.
 */
#include "engine/fops_factory.h"

#include <new>

namespace Velqa::CoreSdk {

qirm::FopsFileV1* CoreSdkLoaderFopsFactory::Open(std::uint64_t a1, std::uint64_t a2) noexcept {
  // If allocation fails the engine receives null and the open callback is never called.
  auto* file = new (std::nothrow) CoreSdkLoaderFopsFile(m_table);
  if (file) file->SetHandle(m_open(m_userData, a1, a2));
  return file;
}

void CoreSdkLoaderFopsFactory::Close(qirm::FopsFileV1* file) noexcept {
  auto* own = dynamic_cast<CoreSdkLoaderFopsFile*>(file);
  if (!own) return;
  m_close(m_userData, own->Handle());
  delete own;
}

}  // namespace Velqa::CoreSdk
