// The chunker package: static and content-defined chunking strategies and their chunkers.
#pragma once

#include "chunker/base.hpp"
#include "chunker/errors.hpp"
#include "chunker/rabinKarpCdc.hpp"
#include "chunker/rabinkarprh.hpp"
#include "chunker/sc.hpp"
