# System libraries from Debian's -dev packages (scripts/setup.sh installs them).
find_package(fmt REQUIRED)
find_package(ZLIB REQUIRED)
find_package(zstd CONFIG QUIET)
find_package(Threads REQUIRED)

function(zelkra_find_system_library name header library)
  find_path(${name}_INCLUDE_DIR ${header} REQUIRED)
  find_library(${name}_LIBRARY ${library} REQUIRED)
  add_library(System::${name} UNKNOWN IMPORTED GLOBAL)
  set_target_properties(System::${name} PROPERTIES
    IMPORTED_LOCATION "${${name}_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${${name}_INCLUDE_DIR}")
endfunction()

zelkra_find_system_library(xxhash xxhash.h xxhash)
zelkra_find_system_library(lz4 lz4frame.h lz4)
zelkra_find_system_library(zstd zstd.h zstd)

# HTTP and request signing for the cloud object stores; XML for the S3 and Azure APIs.
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(pugixml CONFIG REQUIRED)

# Regular expressions of Cypher's `=~` (linear time on user patterns).
zelkra_find_system_library(re2 re2/re2.h re2)

# Unicode case mapping of Cypher's toUpper / toLower.
find_package(ICU REQUIRED COMPONENTS uc)

# Markdown notes: CommonMark events (md4c) and YAML front matter read as events (yaml-cpp).
zelkra_find_system_library(md4c md4c.h md4c)
zelkra_find_system_library(yaml_cpp yaml-cpp/yaml.h yaml-cpp)
