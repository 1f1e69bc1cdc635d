// The restore tree.
#include "server/restoreTree.hpp"

#include <gtest/gtest.h>
