// The two types the window side shares with the external plugin host (a
// plugin's window declaration, `ExtWindow`, and the visual session of a
// package, `visualRouter`) are the host's own.
#pragma once

#include "shell/exthost/host.h"
