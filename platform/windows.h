#pragma once
// Everything the platform layer declares, for product code that calls Windows.
// Keep the includes in alphabetical order.

#include "platform/cert_store.h"
#include "platform/code_integrity.h"
#include "platform/code_page.h"
#include "platform/critical_section.h"
#include "platform/file_information.h"
#include "platform/handles.h"
#include "platform/heap.h"
#include "platform/known_folder.h"
#include "platform/last_error.h"
#include "platform/memory.h"
#include "platform/os_version.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sid.h"
#include "platform/terminal_session.h"
#include "platform/token.h"
#include "platform/volume.h"
#include "platform/win_errors.h"
#include "platform/win_types.h"
