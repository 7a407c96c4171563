// The description of a remotely callable class: its name and its methods,
// each with its parameter names, directions and a handler that runs the
// method on an instance.  The transport dispatches calls through it.
// Thread-safety: a table is built once and then only read; handlers run on
// connection threads, each on the instance of that connection's session.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/variant/variant.h"

namespace tarvel::transport {

enum class ParamDirection : uint8_t {
  kIn = 0,     // sent by the client, not returned
  kOut = 1,    // set by the method, returned to the client
  kInOut = 2,  // sent by the client and returned as the method left it
};

struct ParamDef {
  std::string name;
  ParamDirection direction = ParamDirection::kIn;
  // The variant kind the method takes or gives (documentation and the
  // client's typed calls); incoming values of another kind are converted
  // by the handler.
  uint16_t kind = kVtVariant;
};

// Runs one method.  `instance` is the session's instance of the class (as
// the class's create-instance event handed it out); `args` holds one value
// per parameter in the order of MethodDef::params: in and in-out values as
// the client sent them, out values Empty.  The handler leaves out and
// in-out values in `args` and returns the result (Empty when the method
// has none).  An exception it throws goes back to the client as an error
// with its message; the connection goes on.
using MethodHandler = std::function<Variant(void* instance, std::vector<Variant>& args)>;

struct MethodDef {
  std::string name;
  std::vector<ParamDef> params;
  uint16_t result_kind = kVtEmpty;  // kVtEmpty: the method returns nothing
  MethodHandler handler;
};

// The methods of one class, found by name (exact, case-sensitive).
struct MethodTable {
  std::string class_name;
  std::vector<MethodDef> methods;

  // Returns the method named `name`, or nullptr.
  const MethodDef* Find(std::string_view name) const {
    for (const MethodDef& m : methods) {
      if (m.name == name) return &m;
    }
    return nullptr;
  }
};

}  // namespace tarvel::transport
