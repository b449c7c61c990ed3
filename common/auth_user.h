#pragma once
// One Windows user described through an access token: SID, account name,
// local-system and administrator flags, session, known folders and
// impersonation of the calling thread.

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "common/scoped.h"
#include "platform/files/known_folder.h"

namespace Velqa {

// Windows special-folder numbers, plus the profiles folder.
enum ConstantSpecialItemIDList : std::uint16_t {
  CsidlDesktop = 0,
  CsidlAppData = 26,
  CsidlLocalAppData = 28,
  CsidlCommonAppData = 35,
  CsidlSystem = 37,
  CsidlUserProfiles = 257,
  ConstantSpecialItemIdListMax = 258,
};

// Throws std::logic_error for a number without a known folder.
KNOWNFOLDERID CsidlToKnownFolderId(ConstantSpecialItemIDList csidl);

// A known folder for a token (empty, null or invalid: the calling thread's own identity), in UTF-8.
std::string GetKnownFolderPath(ConstantSpecialItemIDList csidl, const std::shared_ptr<WinHandle>& token,
                               DWORD flags);

enum class UserFolder : std::uint16_t { Desktop = 0, RoamingAppData = 1, LocalAppData = 2, ProgramData = 3 };

class IAuthUser {
 public:
  virtual ~IAuthUser() = default;
  virtual std::string GetSid() const = 0;
  virtual std::string GetName() const = 0;
  virtual std::string GetKnownFolderPath(UserFolder folder) const = 0;
  virtual bool IsLocalSystem() const = 0;
  virtual bool IsAdmin() const = 0;
  virtual bool HasSession() const = 0;
  // Both act on the calling thread only.
  virtual bool Impersonate() const = 0;
  virtual bool RevertToSelf() const = 0;
  virtual std::shared_ptr<WinHandle> GetToken() const = 0;
};

class AuthUser : public IAuthUser {
 public:
  std::string GetSid() const override { return m_sid; }
  std::string GetName() const override { return m_name; }
  std::string GetKnownFolderPath(UserFolder folder) const override;
  bool IsLocalSystem() const override { return m_localSystem; }
  bool IsAdmin() const override { return m_admin; }
  bool HasSession() const override { return m_session; }
  bool Impersonate() const override;
  bool RevertToSelf() const override;
  std::shared_ptr<WinHandle> GetToken() const override { return m_token; }

  void SetToken(std::shared_ptr<WinHandle> token) { m_token = std::move(token); }
  // Fills the SID, the name and the flags from the token; throws std::system_error.
  void GetUserTokenFromHandle();

 private:
  HANDLE TokenHandle() const;

  std::string m_sid;
  std::string m_name;
  bool m_localSystem = false;
  bool m_admin = false;
  bool m_session = false;
  std::shared_ptr<WinHandle> m_token;
};

struct TerminalSessionRecord {
  std::uint32_t sessionId;
  std::string windowStation;
  std::uint32_t state;  // WTS_CONNECTSTATE_CLASS
};

// Code 1312 (no such logon session) in the system category.
class AuthUserNoActiveSessionException : public std::system_error {
 public:
  AuthUserNoActiveSessionException(const std::string& message, std::vector<TerminalSessionRecord> sessions);
  const std::vector<TerminalSessionRecord>& Sessions() const { return m_sessions; }

 private:
  std::vector<TerminalSessionRecord> m_sessions;
};

// The first active session of the local server; throws AuthUserNoActiveSessionException.
std::uint32_t FindActiveConsoleSession();

// The user at the console or, with nobody there, at the first active session.
std::shared_ptr<AuthUser> UserFromInteractiveSession(bool impersonationToken);
// The identity of this process.
std::shared_ptr<AuthUser> UserFromCurrentProcess();

}  // namespace Velqa
