// The media FIFOs' frame record; applications see it through the public header.
#pragma once

#include "KvAvFifoFrame.h"
