#pragma once
// SetFileInformationByHandle, for the delete disposition of a handle's object.

#include "platform/core/handles.h"

enum FILE_INFO_BY_HANDLE_CLASS {
  FileBasicInfo = 0,
  FileStandardInfo = 1,
  FileNameInfo = 2,
  FileRenameInfo = 3,
  FileDispositionInfo = 4,
};

struct FILE_DISPOSITION_INFO {
  BOOLEAN DeleteFile;
};

// Only FileDispositionInfo; other classes fail with ERROR_NOT_SUPPORTED. On a
// pipe the mark removes the pipe's name when the handle's last user closes it,
// unless a live server still holds the name.
BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS informationClass, LPVOID information,
                                DWORD bufferSize);
