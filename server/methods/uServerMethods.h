// The remote interface of TServerModule1: for each remote method its name,
// its parameters (names, directions and kinds, in the order clients see
// them), its result and the handler that unpacks the arguments and calls
// the module.  The transport dispatches client calls through this table.
// Thread-safety: the table is built once on first use and only read after.
#pragma once

#include "platform/transport/method_table.h"

// The class name clients call.
inline constexpr const char* kServerModuleClassName = "TServerModule1";

// Returns the method table of TServerModule1.  The handlers expect the
// session's instance to be a TServerModule1.
const tarvel::transport::MethodTable& ServerModule1Methods();
