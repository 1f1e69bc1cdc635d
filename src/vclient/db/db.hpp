// The job catalogue in one include: `Localdb` and `get_db`.
#pragma once

#include "vclient/db/localdb.hpp"
