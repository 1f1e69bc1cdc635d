#include "low/store.hpp"
