#include "vclient/restore/restorer.hpp"
