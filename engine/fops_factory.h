#pragma once
// File operations for the engine over the caller's plain callbacks: the
// factory opens and closes files, each file forwards its operations to the
// caller's table with the caller's file handle.

#include <cstdint>

#include "engine/abi/engine_abi.h"

namespace Velqa::CoreSdk {

class CoreSdkLoaderFopsFile final : public qirm::FopsFileV1 {
 public:
  explicit CoreSdkLoaderFopsFile(const FopsFunctionTable& table) : m_table(table) {}

  std::uint64_t Handle() const { return m_handle; }
  void SetHandle(std::uint64_t handle) { m_handle = handle; }

  std::uint64_t Read(std::uint64_t a1, std::uint64_t a2, std::uint64_t a3) noexcept override { return Call(0, a1, a2, a3); }
  std::uint64_t Size(std::uint64_t a1, std::uint64_t a2, std::uint64_t a3) noexcept override { return Call(1, a1, a2, a3); }
  std::uint64_t Operation2(std::uint64_t a1, std::uint64_t a2, std::uint64_t a3) noexcept override { return Call(2, a1, a2, a3); }
  std::uint64_t Operation3(std::uint64_t a1, std::uint64_t a2, std::uint64_t a3) noexcept override { return Call(3, a1, a2, a3); }
  std::uint64_t Operation4(std::uint64_t a1, std::uint64_t a2, std::uint64_t a3) noexcept override { return Call(4, a1, a2, a3); }
  std::uint64_t Operation5(std::uint64_t a1, std::uint64_t a2, std::uint64_t a3) noexcept override { return Call(5, a1, a2, a3); }
  std::uint64_t Operation6(std::uint64_t a1, std::uint64_t a2, std::uint64_t a3) noexcept override { return Call(6, a1, a2, a3); }
  std::uint64_t Operation7(std::uint64_t a1, std::uint64_t a2, std::uint64_t a3) noexcept override { return Call(7, a1, a2, a3); }
  std::uint64_t Operation8(std::uint64_t a1, std::uint64_t a2, std::uint64_t a3) noexcept override { return Call(8, a1, a2, a3); }
  std::uint64_t Operation9(std::uint64_t a1, std::uint64_t a2, std::uint64_t a3) noexcept override { return Call(9, a1, a2, a3); }
  std::uint64_t Operation10(std::uint64_t a1, std::uint64_t a2, std::uint64_t a3) noexcept override { return Call(10, a1, a2, a3); }

 private:
  // An entry the caller left empty answers 0 instead of jumping to null.
  std::uint64_t Call(std::size_t slot, std::uint64_t a1, std::uint64_t a2, std::uint64_t a3) const noexcept {
    const auto operation = m_table.operations[slot];
    return operation ? operation(m_handle, a1, a2, a3) : 0;
  }

  std::uint64_t m_handle = 0;
  FopsFunctionTable m_table;
};

class CoreSdkLoaderFopsFactory final : public qirm::FopsFactoryV1 {
 public:
  CoreSdkLoaderFopsFactory(FopsOpenFunction open, std::uint64_t userData, FopsCloseFunction close,
                           const FopsFunctionTable& table)
      : m_open(open), m_userData(userData), m_close(close), m_table(table) {}

  // The open callback's result is the handle, whatever it is.
  qirm::FopsFileV1* Open(std::uint64_t a1, std::uint64_t a2) noexcept override;
  // Only files this factory made: anything else is left alone.
  void Close(qirm::FopsFileV1* file) noexcept override;

 private:
  FopsOpenFunction m_open;
  std::uint64_t m_userData;
  FopsCloseFunction m_close;
  FopsFunctionTable m_table;
};

}  // namespace Velqa::CoreSdk
