// The class the service offers to clients, TServerModule1, with life cycle
// "Session": its events hand out and take back instances of the instance
// pool (DSServerClass1GetClass, ...CreateInstance, ...DestroyInstance).
// Thread-safety: the events run on connection threads; the pool locks.
#pragma once

#include "platform/transport/tcp_server.h"
#include "server/host/uObjPoolMgr.h"

// Sets the pool's instance class to TServerModule1.
void SetServerModuleInstanceClass(TPoolManager& Pool);

// Returns the server class whose instances come from `Pool`.
// REQUIRES: `Pool` outlives every started server the class is given to.
tarvel::transport::ServerClass DSServerClass1(TPoolManager& Pool);
