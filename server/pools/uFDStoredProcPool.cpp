/*
 * Defines the process-wide stored-procedure pool pointer, null until CreateFDPools sets it.
 */
#include "server/pools/uFDStoredProcPool.h"

TFDStoredProcPool* FDStoredProcPool = nullptr;
