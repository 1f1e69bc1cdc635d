#include "high/util.hpp"
#include "low/store.hpp"
