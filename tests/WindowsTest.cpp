// Behaviours of the Windows build that Linux has no counterpart for.
#include <gtest/gtest.h>
