// The Python class Client of the module zelkra._lib.
#pragma once

#include <nanobind/nanobind.h>

namespace zelkra::py {

// Adds the class to the module; its __module__ reads "zelkra".
void register_client_type(nanobind::module_& module);

}  // namespace zelkra::py
