// A server as the program wires it, for end-to-end tests and benchmarks: a
// program folder with a DataBase.CFG for SQLite and an "Upload" folder, the
// three database pools, the instance pool with TServerModule1, and the
// transport on a free loopback port with one account.
// Thread-safety: build, start and destroy on one thread.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/transport/tcp_server.h"
#include "server/dbconfig/uAppPath.h"
#include "server/host/uObjPoolMgr.h"
#include "server/methods/uServerMethods.h"
#include "server/methods/uServerModule.h"
#include "server/pools/uFDPools.h"

namespace tarvel_test {

inline constexpr char kUser[] = "admin";
inline constexpr char kPassword[] = "s3cret";

class E2eServer {
 public:
  E2eServer() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarvel-e2e-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl + "/";
    AppPath = dir_;
    std::filesystem::create_directories(dir_ + "Upload");
    std::ofstream(dir_ + "DataBase.CFG", std::ios::binary)
        << "DriverID=SQLite\r\nDatabase=" << dir_ << "data.db\r\n";
    pools_ = std::make_unique<TFDPoolsLifetime>();
    instances_.SetInstanceClass(InstanceClassOf<TServerModule1>(kServerModuleClassName));

    server_.SetPort(0);
    server_.SetOnUserAuthenticate([](const std::string& user, const std::string& password,
                                     bool& valid, std::vector<std::string>& roles) {
      valid = user == kUser && password == kPassword;
      if (valid) roles.push_back("admins");
    });
    server_.SetOnDisconnect([](tarvel::transport::Connection&) { FreeOneIdleFDObjectPerPool(); });
    tarvel::transport::ServerClass cls;
    cls.name = kServerModuleClassName;
    cls.OnGetClass = [](const tarvel::transport::MethodTable*& t) { t = &ServerModule1Methods(); };
    cls.OnCreateInstance = [this](void*& instance) { instance = instances_.LockPoolObject(); };
    cls.OnDestroyInstance = [this](void* instance) { instances_.UnlockPoolObject(instance); };
    server_.RegisterClass(std::move(cls));
    started_ = server_.Start();
  }
  ~E2eServer() {
    server_.Stop();
    pools_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  E2eServer(const E2eServer&) = delete;
  E2eServer& operator=(const E2eServer&) = delete;

  const tarvel::Status& started() const { return started_; }
  uint16_t port() const { return server_.BoundPort(); }
  const std::string& dir() const { return dir_; }
  tarvel::transport::TcpServer& server() { return server_; }
  TPoolManager& instances() { return instances_; }

 private:
  std::string dir_;
  std::unique_ptr<TFDPoolsLifetime> pools_;
  TPoolManager instances_;
  tarvel::transport::TcpServer server_;  // declared last: stopped first
  tarvel::Status started_ = tarvel::Status::Error("not started");
};

}  // namespace tarvel_test
