// The file selection in one include: the job's selection and the directory walk over it.
#pragma once

#include "vclient/fileIterator/iterConfig.hpp"
#include "vclient/fileIterator/iterator.hpp"
