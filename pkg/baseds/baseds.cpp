// baseds is header-only; this unit gives the library an object file.
#include "pkg/baseds/baseds.h"
