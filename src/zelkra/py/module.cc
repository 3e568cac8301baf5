// The extension module zelkra._lib: registers the classes and the version string.
#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(_lib, m) {
  m.doc() = "Zelkra: an embedded property-graph database.";
  m.attr("__version__") = ZELKRA_VERSION;
}
