#pragma once

#include "low/store.hpp"
