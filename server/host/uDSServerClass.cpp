/*
 * Connects the service's class to the instance pool. The pool makes TServerModule1 objects, and
 * the class's events return the method table and lend pool instances to sessions; set the instance
 * class before the first session.
 */
#include "server/host/uDSServerClass.h"

#include "server/methods/uServerMethods.h"
#include "server/methods/uServerModule.h"

void SetServerModuleInstanceClass(TPoolManager& Pool) {
  Pool.SetInstanceClass(InstanceClassOf<TServerModule1>(kServerModuleClassName));
}

tarvel::transport::ServerClass DSServerClass1(TPoolManager& Pool) {
  tarvel::transport::ServerClass c;
  c.name = kServerModuleClassName;
  c.OnGetClass = [](const tarvel::transport::MethodTable*& PersistentClass) {
    PersistentClass = &ServerModule1Methods();
  };
  c.OnCreateInstance = [&Pool](void*& ServerClassInstance) {
    ServerClassInstance = Pool.LockPoolObject();
  };
  c.OnDestroyInstance = [&Pool](void* ServerClassInstance) {
    Pool.UnlockPoolObject(ServerClassInstance);
  };
  return c;
}
