// The extension module zelkra._lib: registers the classes and the version string.
#include <nanobind/nanobind.h>

#include "zelkra/py/calls/errors.h"
#include "zelkra/py/calls/gil_release.h"
#include "zelkra/py/calls/object_arena_cache.h"
#include "zelkra/py/client_type.h"
#include "zelkra/py/query_result.h"

namespace nb = nanobind;

NB_MODULE(_lib, m) {
  m.doc() =
      "Zelkra's extension module. Every public name of the extension is defined here, and the "
      "package `zelkra` re-exports each of them as an attribute.";
  zelkra::py::register_error_translator();
  zelkra::py::install_gil_exit_hook();
  zelkra::py::install_object_arena_cache();
  zelkra::py::register_client_type(m);
  zelkra::py::register_query_result_type(m);
  m.attr("__version__") = ZELKRA_VERSION;
  nb::list all;
  all.append("Client");
  all.append("QueryResult");
  all.append("__version__");
  // A star import skips names that begin with an underscore unless `__all__` lists them, so
  // `__version__` needs its entry. Each string must name an attribute the module really has, or
  // `from zelkra._lib import *` raises AttributeError.
  m.attr("__all__") = all;
}
