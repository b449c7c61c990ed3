#pragma once
// Everything the platform layer declares, for product code that calls Windows.
// Keep the includes in alphabetical order.

#include "platform/code_page.h"
#include "platform/handles.h"
#include "platform/heap.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"
#include "platform/win_types.h"
