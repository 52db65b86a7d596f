// Seconds and nanoseconds: the record is public, matrix frames carry it.
#pragma once

#include "KvSecNsTime.h"
