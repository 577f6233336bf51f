// What the test plugins on the guest runtime share: a log of what they
// heard, comma separated, published under the string "events" with a new
// revision each time.
#ifndef SONAVEL_EXT_LOG_H
#define SONAVEL_EXT_LOG_H

#include "../../../pluginmodules/guest/guest.h"

// Appends an entry (dropped once the log is full).
void log_add(str entry);
// Adds the ui.publish effect of the log as it stands.
void log_publish(turn* t);
// "open" or "closed" for a window event, else nothing; true when it was one.
int log_window(const jv* event);

#endif
