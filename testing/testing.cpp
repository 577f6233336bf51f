// Anchor translation unit of the test-support library.
#include "testing/matchers.h"
