/*
 * Keeps the core SDK directory's engine module and signature files in step with subfolders named
 * by prefix. Migration copies the flat files into qirm-engine-1 and qirm-vdf while no subfolder
 * with the matching prefix exists. Cleanup deletes the flat files once such a subfolder is
 * present. Both entry points catch each std::exception and only log it at debug level, so callers
 * see no failure.
 */
#include "update/engine_module_directories.h"

#include <filesystem>

#include <fmt/format.h>

#include "common/data_folders.h"
#include "common/logging.h"
#include "common/string_utils.h"
#include "fileprotection/path_exists.h"
#include "platform/core/last_error.h"
#include "platform/files/file.h"
#include "update/update_backup.h"

namespace Velqa::Tarvex {
namespace {

const Logging::Logger g_log("Tarvex");

// True when a folder entry, not a file, has a name starting with the prefix; rfind at position 0
// is the starts-with test.
bool HasFolderWithPrefix(const std::wstring& coreFolder, const std::string& prefix) {
  for (const auto& entry : ListUpdateFolder(coreFolder))
    if (entry.folder && WideToUtf8(entry.name).rfind(prefix, 0) == 0) return true;
  return false;
}

}  // namespace

const std::vector<std::string>& EngineModuleFiles() {
  static const std::vector<std::string> files = {
      "kebb.dll",        "kecore.dll",      "kecrypto.dll",     "kedroid.dll",     "kedroid_gwf.dat", "keemu.dll",
      "keexp.dll",       "keexp_gwf.dat",   "kegen.dll",        "kehelp.dll",      "keheur.dll",      "keheur_agen.dat",
      "keheur_gwf.dat",  "keheur_mv.dat",   "kelibinf.dll",     "kelibinf_db.dat", "kelidb.dat",      "keml.dll",
      "kemobile.dll",    "keoffice.dll",    "keoffice_gwf.dat", "keoffice_mv.dat", "kepack.dll",      "kerdl.dll",
      "kesbx.dll",       "kescn.dll",       "kescript.dll",     "keset.dat",       "kevdf.dll",       "keelf.dll",
      "keelf_gwf.dat"};
  return files;
}

// 257 names, zrv00000.vdf through zrv00255.vdf and then kevdf.dat; if building fails midway, the
// names built so far are returned.
std::vector<std::string> GetVdfFileList() {
  std::vector<std::string> names;
  try {
    for (int i = 0; i <= 255; ++i) names.push_back(fmt::format("zrv{:05d}.vdf", i));
    names.push_back("kevdf.dat");
  } catch (const std::exception& e) {
    Logging::LogDebug(g_log, "Can't get vdf file list for migration: {}", e.what());
  }
  return names;
}

void RemoveFilesIfFolderExists(const std::wstring& coreFolder, const std::string& prefix,
                               const std::vector<std::string>& names) {
  // Nothing is deleted unless a folder with the prefix exists.
  if (!HasFolderWithPrefix(coreFolder, prefix)) return;
  for (const auto& name : names) {
    const std::wstring path = JoinPath(coreFolder, Utf8ToWide(name));
    // Only paths that exist are passed to DeleteFileW.
    if (PathExists(path)) DeleteFileW(path.c_str());
  }
}

void CopyFilesIfFolderMissing(const std::wstring& coreFolder, const std::string& prefix,
                              const std::vector<std::string>& names, const std::string& target) {
  // Once qirm-engine-1 exists, later engine migrations return here, since that name carries the
  // qirm-engine- prefix.
  if (HasFolderWithPrefix(coreFolder, prefix)) return;
  const std::wstring targetFolder = JoinPath(coreFolder, Utf8ToWide(target));
  for (const auto& name : names) {
    const std::wstring source = JoinPath(coreFolder, Utf8ToWide(name));
    if (!PathExists(source)) continue;
    try {
      // The folder is made only when at least one source file exists, so no empty target folder is
      // left.
      CreateDirectoryTree(targetFolder);
    } catch (const std::exception&) {
      // The copy below reports a folder that could not be made.
    }
    const std::wstring destination = JoinPath(targetFolder, Utf8ToWide(name));
    // TRUE makes CopyFileW fail if the destination exists; the Win32 error is thrown, which stops
    // the remaining copies.
    if (!CopyFileW(source.c_str(), destination.c_str(), TRUE)) {
      const DWORD error = GetLastError();
      throw std::filesystem::filesystem_error(
          "copy_file", WideToUtf8(source), WideToUtf8(destination),
          std::error_code(static_cast<int>(error), Platform::Win32Category()));
    }
  }
}

void CleanupEngineModuleDirectories() {
  try {
    const std::wstring core = GetCoreSdkDirectory();
    auto signatures = GetVdfFileList();
    RemoveFilesIfFolderExists(core, "qirm-engine-", EngineModuleFiles());
    // defs000.vdf is removed by cleanup but is not in the list that migration copies.
    signatures.push_back("defs000.vdf");
    RemoveFilesIfFolderExists(core, "qirm-local-vdf-", signatures);
  } catch (const std::exception& e) {
    Logging::LogDebug(g_log, "Can't cleanup old engine/vdf directory: {}", e.what());
  }
}

void MigrateEngineModuleDirectories() {
  try {
    const std::wstring core = GetCoreSdkDirectory();
    const auto signatures = GetVdfFileList();
    CopyFilesIfFolderMissing(core, "qirm-engine-", EngineModuleFiles(), "qirm-engine-1");
    CopyFilesIfFolderMissing(core, "qirm-local-vdf-", signatures, "qirm-vdf");
  } catch (const std::exception& e) {
    Logging::LogDebug(g_log, "Can't migrate old engine/vdf directory: {}", e.what());
  }
}

}  // namespace Velqa::Tarvex
