// The errors of the media FIFOs; each holds only its message.
#pragma once

#include "KvAvFifoFrame.h"
