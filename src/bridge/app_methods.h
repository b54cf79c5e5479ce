#pragma once
#include "app/app.h"
#include "bridge/table.h"

namespace veldrin::bridge {

// The page's 16 commands, bound to `app`. `app` must outlive the table.
Table AppMethods(app::App& app);

}  // namespace veldrin::bridge
