#pragma once
// The shell's path helpers over the machine's files.

#include "platform/files/special_folder.h"

// Creates the folder and every missing parent, each with the attributes.
// ERROR_SUCCESS; ERROR_ALREADY_EXISTS when the folder exists, ERROR_FILE_EXISTS
// when a file has its name; ERROR_BAD_PATHNAME for a relative path; otherwise
// the error of the failing creation.
int SHCreateDirectoryExW(HWND window, LPCWSTR path, const SECURITY_ATTRIBUTES* security);
// TRUE when a file or folder of that name exists.
BOOL PathFileExistsW(LPCWSTR path);
