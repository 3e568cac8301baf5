// The Python-visible methods of Client, in registration order: name, parameters and doc.
//
// Each doc begins with the method's text signature, a line "--" and an empty line; the
// interpreter shows the first part as __text_signature__ and the rest as __doc__. A method
// without parameters is called with none (the interpreter refuses any argument); the others
// bind their arguments by name or position (arg_parser.h).
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "zelkra/py/calls/arg_parser.h"

namespace zelkra::py {

struct ClientMethod {
  ArgSpec args;  // args.method is the method's name; no parameters: takes no arguments
  const char* doc;

  std::string_view name() const { return args.method; }
  bool takes_arguments() const { return args.count > 0; }
};

// Every method of the class, whether or not this build registers it.
std::span<const ClientMethod> client_methods();
// The entry of `name`; nothing for an unknown name.
const ClientMethod* find_client_method(std::string_view name);
// The entry of `name`; an unknown name is a programming error and aborts.
const ClientMethod& client_method(std::string_view name);

// The constructor: Client.__new__(uri, cache_bytes=None) and the class doc.
const ArgSpec& client_constructor_args();
extern const char* const kClientDoc;

}  // namespace zelkra::py
