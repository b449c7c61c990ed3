/*
 * Tests building access lists with SetEntriesInAclW and reading what one SID is granted through
 * AccessGrantedTo. Entry makes a non-inherited entry for a SID. Descriptor owns the resulting ACL
 * and a descriptor pointing at it, so each list is freed when its Descriptor goes out of scope.
 */
#include "platform/security/security_descriptor.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/core/last_error.h"
#include "platform/core/memory.h"

namespace {

using Platform::AccessGrantedTo;
using Platform::MakeSid;
using Platform::SidBytes;

const SidBytes kEveryone = MakeSid(SECURITY_WORLD_SID_AUTHORITY, {0});
const SidBytes kAdmins = MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
const SidBytes kSystem = MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID});

// The trustee carries the SID by pointer, so the SidBytes must outlive every use of the entry.
EXPLICIT_ACCESS_W Entry(const SidBytes& sid, DWORD rights, ACCESS_MODE mode) {
  EXPLICIT_ACCESS_W entry{};
  entry.grfAccessPermissions = rights;
  entry.grfAccessMode = mode;
  entry.grfInheritance = NO_INHERITANCE;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  entry.Trustee.ptstrName = reinterpret_cast<LPWSTR>(const_cast<BYTE*>(sid.data()));
  return entry;
}

// A descriptor over a list made of `entries` on top of `old`.
struct Descriptor {
  explicit Descriptor(std::vector<EXPLICIT_ACCESS_W> entries, PACL old = nullptr) {
    EXPECT_EQ(SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), old, &acl), 0u);
    EXPECT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    EXPECT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
  }
  // sd points at acl, so sd is unusable once the Descriptor is destroyed.
  ~Descriptor() { LocalFree(acl); }
  // 0xDEAD marks that AccessGrantedTo gave no value and is distinct from every mask the tests
  // expect.
  DWORD For(const SidBytes& sid) { return AccessGrantedTo(&sd, sid).value_or(0xDEAD); }

  PACL acl = nullptr;
  SECURITY_DESCRIPTOR sd{};
};

TEST(SecurityDescriptor, DenyEntriesComeFirstAndWin) {
  // The pipe server's list: Everyone gets everything but changing the list.
  Descriptor pipe({Entry(kEveryone, GENERIC_ALL | WRITE_DAC, SET_ACCESS), Entry(kEveryone, WRITE_DAC, DENY_ACCESS)});
  ASSERT_EQ(pipe.acl->AceCount, 2);
  // The first ACE follows the ACL header directly; SetEntriesInAclW placed the deny entry first
  // although it was given second.
  const auto* first = reinterpret_cast<const ACE_HEADER*>(pipe.acl + 1);
  EXPECT_EQ(first->AceType, ACCESS_DENIED_ACE_TYPE);
  // The deny entry removes WRITE_DAC from what Everyone was set, leaving GENERIC_ALL.
  EXPECT_EQ(pipe.For(kEveryone), GENERIC_ALL);
  EXPECT_EQ(pipe.For(kAdmins), 0u) << "no entry of its own";
}

TEST(SecurityDescriptor, EntriesChangeAnOldList) {
  Descriptor old({Entry(kAdmins, GENERIC_ALL, SET_ACCESS), Entry(kSystem, GENERIC_READ, SET_ACCESS)});
  struct Case {
    EXPLICIT_ACCESS_W entry;
    DWORD admins, system;
  } cases[] = {
      {Entry(kSystem, GENERIC_WRITE, SET_ACCESS), GENERIC_ALL, GENERIC_WRITE},
      {Entry(kSystem, GENERIC_WRITE, GRANT_ACCESS), GENERIC_ALL, GENERIC_READ | GENERIC_WRITE},
      {Entry(kAdmins, GENERIC_ALL, DENY_ACCESS), 0, GENERIC_READ},
      {Entry(kAdmins, 0, REVOKE_ACCESS), 0, GENERIC_READ},
      {Entry(kAdmins, GENERIC_ALL, NOT_USED_ACCESS), GENERIC_ALL, GENERIC_READ},
  };
  for (auto& c : cases) {
    // Each case merges onto old's list, which stays unchanged because SetEntriesInAclW builds a
    // new one. SET replaces System's read with write, and GRANT adds write to it. DENY and REVOKE
    // leave Administrators nothing, and NOT_USED changes nothing.
    Descriptor changed({c.entry}, old.acl);
    EXPECT_EQ(changed.For(kAdmins), c.admins) << c.entry.grfAccessMode;
    EXPECT_EQ(changed.For(kSystem), c.system) << c.entry.grfAccessMode;
  }
}

TEST(SecurityDescriptor, NoListNullListAndBadInput) {
  SECURITY_DESCRIPTOR sd{};
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  EXPECT_FALSE(AccessGrantedTo(&sd, kEveryone).has_value()) << "no DACL: the object's default";
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
  EXPECT_EQ(AccessGrantedTo(&sd, kEveryone), 0xFFFFFFFF) << "a null DACL lets everyone in";
  EXPECT_FALSE(AccessGrantedTo(nullptr, kEveryone).has_value());

  SECURITY_DESCRIPTOR other{};
  // Only SECURITY_DESCRIPTOR_REVISION is accepted, so this descriptor stays uninitialized and the
  // next call on it fails too.
  EXPECT_FALSE(InitializeSecurityDescriptor(&other, 2));
  EXPECT_EQ(GetLastError(), 1305u);
  EXPECT_FALSE(SetSecurityDescriptorDacl(&other, TRUE, nullptr, FALSE));

  EXPLICIT_ACCESS_W named = Entry(kEveryone, GENERIC_ALL, SET_ACCESS);
  // Only SID trustees are handled, so a name trustee is refused.
  named.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
  PACL acl = nullptr;
  EXPECT_EQ(SetEntriesInAclW(1, &named, nullptr, &acl), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SetEntriesInAclW(1, nullptr, nullptr, &acl), ERROR_INVALID_PARAMETER);
  // The failed calls leave the output list null.
  EXPECT_EQ(acl, nullptr);
}

}  // namespace
