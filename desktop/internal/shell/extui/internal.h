// Helpers shared by the files of the plugin UI data store.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json/scan.h"
#include "shell/pluginmgr/lenient.h"

namespace sonavel::shell {

// The router's wire error {code, "ui"}.
base::Error uiError(std::string_view code);
// A plugin document read the lenient way: repeated members kept (the reader
// takes the last), invalid UTF-8 as U+FFFD, nothing after the value.
base::Result<base::json::Document> lenientDoc(std::string_view bytes);

}  // namespace sonavel::shell
