#pragma once

#include "high/service.hpp"
