/*
 * Tests the COM emulation. AskInternet runs the full initialise, create, query and release
 * sequence on a new thread each time, because the apartment state belongs to a thread. One test
 * checks apartment nesting, model conflicts, interface queries and reference counts. The other
 * checks that the internet answer follows the machine file and falls back to the host's routes.
 */
#include "platform/net/network_list.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/core/system_root.h"
#include "platform/testing/temp_root.h"

namespace {

// The answer of a fresh manager on a thread of its own, as the service asks it.
std::optional<bool> AskInternet() {
  std::optional<bool> answer;
  // Any failed step leaves the answer empty.
  std::thread([&] {
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return;
    INetworkListManager* manager = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager,
                                   reinterpret_cast<void**>(&manager)))) {
      VARIANT_BOOL connected = VARIANT_FALSE;
      if (manager->get_IsConnectedToInternet(&connected) == S_OK) answer = connected == VARIANT_TRUE;
      manager->Release();
    }
    CoUninitialize();
  }).join();
  return answer;
}

TEST(NetworkList, ApartmentsCountAndRefuseAnotherModelOnTheSameThread) {
  std::thread([] {
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager, &object),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();
    // One CoInitializeEx is still outstanding, so the apartment model cannot change yet.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);  // one call still holds it
    CoUninitialize();
    // Both initialisations have been undone, so a new model is accepted.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);

    const IID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(CoCreateInstance(other, nullptr, CLSCTX_ALL, IID_IUnknown, &object), REGDB_E_CLASSNOTREG);
    // A failed query leaves the output null.
    EXPECT_EQ(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, other, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    ASSERT_EQ(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_IUnknown, &object), S_OK);
    auto* unknown = static_cast<IUnknown*>(object);
    void* manager = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_INetworkListManager, &manager), S_OK);
    // Creation left one reference and QueryInterface added a second, so the first Release leaves 1
    // and the second deletes the object.
    EXPECT_EQ(unknown->Release(), 1u);
    EXPECT_EQ(static_cast<INetworkListManager*>(manager)->Release(), 0u);
    CoUninitialize();
  }).join();
}

TEST(NetworkList, InternetFollowsTheMachineFileAndElseTheHostsDefaultRoute) {
  Platform::Testing::TempSystemRoot root;
  const auto file = Platform::MachineFolder("os") / "network.json";
  // The answer that the host's default route gives, used for every case the file does not decide.
  const std::optional<bool> host = AskInternet();  // no file yet
  ASSERT_TRUE(host.has_value());
  const struct {
    const char* content;
    std::optional<bool> expected;  // none: the host's answer
  } cases[] = {
      {R"({"Internet": true})", true},
      {R"({"Internet": false})", false},
      {R"({"Internet": "false"})", std::nullopt},
      {R"({})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::trunc) << c.content;
    // A string value, a missing key and unparseable text all fall back to the host's answer.
    EXPECT_EQ(AskInternet(), c.expected ? c.expected : host) << c.content;
  }
}

}  // namespace
