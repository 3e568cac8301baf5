# Arrow and Parquet C++ come from the installed pyarrow wheel; Arrow is never built here.
# Asks the interpreter where pyarrow keeps its headers and shared libraries, links the
# versioned libarrow/libparquet found there, and checks that the wheel's C++ ABI matches ours.
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c
          "import pyarrow; print(pyarrow.__version__); print(pyarrow.get_include()); print(pyarrow.get_library_dirs()[0])"
  OUTPUT_VARIABLE _pyarrow_out
  RESULT_VARIABLE _pyarrow_rc
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _pyarrow_rc EQUAL 0)
  message(FATAL_ERROR "pyarrow is not importable by ${Python_EXECUTABLE}; run scripts/setup.sh first")
endif()
string(REPLACE "\n" ";" _pyarrow_out "${_pyarrow_out}")
list(GET _pyarrow_out 0 PYARROW_VERSION)
list(GET _pyarrow_out 1 PYARROW_INCLUDE_DIR)
list(GET _pyarrow_out 2 PYARROW_LIB_DIR)
message(STATUS "pyarrow ${PYARROW_VERSION}: ${PYARROW_LIB_DIR}")

# The code is written against one Arrow major version (pyproject.toml requires the matching
# pyarrow range); another major has other libraries and another C++ API.
set(ZELKRA_PYARROW_MAJOR 26)
if(NOT PYARROW_VERSION MATCHES "^${ZELKRA_PYARROW_MAJOR}\\.")
  message(FATAL_ERROR
    "pyarrow ${PYARROW_VERSION} is installed; the module builds against pyarrow "
    "${ZELKRA_PYARROW_MAJOR}.x: install pyarrow>=26.0.1,<27")
endif()

string(REGEX MATCH "^([0-9]+)\\." _major "${PYARROW_VERSION}")
set(_so_version "${CMAKE_MATCH_1}00")
foreach(_lib arrow parquet)
  set(_path "${PYARROW_LIB_DIR}/lib${_lib}.so.${_so_version}")
  if(NOT EXISTS "${_path}")
    message(FATAL_ERROR "pyarrow ${PYARROW_VERSION} has no ${_path}")
  endif()
  add_library(PyArrow::${_lib} SHARED IMPORTED GLOBAL)
  set_target_properties(PyArrow::${_lib} PROPERTIES
    IMPORTED_LOCATION "${_path}"
    IMPORTED_NO_SONAME FALSE
    INTERFACE_INCLUDE_DIRECTORIES "${PYARROW_INCLUDE_DIR}")
endforeach()
set_property(TARGET PyArrow::parquet APPEND PROPERTY INTERFACE_LINK_LIBRARIES PyArrow::arrow)

# manylinux_2_28 wheels use the C++11 string ABI; manylinux2014 ones did not. A module built
# with the other ABI links but cannot load, so refuse to configure instead.
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c
          "import importlib.metadata as m; d=m.distribution('pyarrow'); print(' '.join(l.split(':',1)[1].strip() for l in (d.read_text('WHEEL') or '').splitlines() if l.startswith('Tag:')))"
  OUTPUT_VARIABLE PYARROW_WHEEL_TAGS
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(PYARROW_WHEEL_TAGS MATCHES "manylinux2014|manylinux_2_17|manylinux1|manylinux2010")
  message(FATAL_ERROR
    "pyarrow wheel (${PYARROW_WHEEL_TAGS}) uses the pre-C++11 string ABI; "
    "install a manylinux_2_28 wheel of pyarrow>=26.0.1,<27")
endif()
add_compile_definitions(_GLIBCXX_USE_CXX11_ABI=1)
