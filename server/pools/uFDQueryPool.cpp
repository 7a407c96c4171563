/*
 * Defines the process-wide query pool pointer, null until CreateFDPools sets it.
 */
#include "server/pools/uFDQueryPool.h"

TFDQueryPool* FDQueryPool = nullptr;
