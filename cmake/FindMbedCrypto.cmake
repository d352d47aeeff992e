# Finds the crypto library of mbed TLS where the installation has no CMake
# package (Debian 12 ships 2.28 with headers and libmbedcrypto only) and
# provides the same imported target as the upstream package:
#
#   MbedTLS::mbedcrypto
#
# Result variables: MbedCrypto_FOUND, MbedCrypto_VERSION,
# MbedCrypto_INCLUDE_DIR, MbedCrypto_LIBRARY.
#
# The headers are looked for in the library's own installation first, and a
# test program compiled with them and linked with the library must report
# the version that the headers give: headers of one installation and the
# library of another would build a tool that fails to link or, worse, calls
# the library with the wrong structures. Only 2.28 and 3.x are taken here;
# 4.x has no legacy SHA-1 interface and is used through its CMake package.

find_library(MbedCrypto_LIBRARY NAMES mbedcrypto)

if(MbedCrypto_LIBRARY AND NOT MbedCrypto_INCLUDE_DIR)
  # lib/, lib64/ or lib/<multiarch>/ below the installation's prefix.
  get_filename_component(library_dir "${MbedCrypto_LIBRARY}" DIRECTORY)
  set(prefixes)
  set(dir "${library_dir}")
  foreach(level RANGE 2)
    get_filename_component(dir "${dir}" DIRECTORY)
    list(APPEND prefixes "${dir}")
  endforeach()
  list(TRANSFORM prefixes APPEND "/include")
  find_path(MbedCrypto_INCLUDE_DIR NAMES mbedtls/version.h HINTS ${prefixes} NO_DEFAULT_PATH)
  find_path(MbedCrypto_INCLUDE_DIR NAMES mbedtls/version.h)
endif()

if(MbedCrypto_INCLUDE_DIR)
  # 2.x keeps the version in version.h, 3.x and later in build_info.h.
  foreach(header IN ITEMS mbedtls/build_info.h mbedtls/version.h)
    set(path "${MbedCrypto_INCLUDE_DIR}/${header}")
    if(NOT MbedCrypto_VERSION AND EXISTS "${path}")
      file(STRINGS "${path}" version_line
        REGEX "^#define[ \t]+MBEDTLS_VERSION_STRING[ \t]+\"[0-9.]+\"")
      if(version_line MATCHES "\"([0-9.]+)\"")
        set(MbedCrypto_VERSION "${CMAKE_MATCH_1}")
      endif()
    endif()
  endforeach()
endif()

if(MbedCrypto_LIBRARY AND MbedCrypto_INCLUDE_DIR AND NOT MbedCrypto_CHECKED_PAIR STREQUAL
   "${MbedCrypto_LIBRARY};${MbedCrypto_INCLUDE_DIR}")
  set(found "the library ${MbedCrypto_LIBRARY} with the headers in ${MbedCrypto_INCLUDE_DIR}")
  if(NOT MbedCrypto_VERSION OR MbedCrypto_VERSION VERSION_LESS 2.28 OR
     MbedCrypto_VERSION VERSION_GREATER_EQUAL 4)
    message(FATAL_ERROR
      "Found mbed TLS '${MbedCrypto_VERSION}' as ${found}. quorvel builds with mbed TLS 2.28 or "
      "3.x found this way, or 3.x or 4.x through their CMake package (set CMAKE_PREFIX_PATH to "
      "the installation).")
  endif()
  set(source "${CMAKE_BINARY_DIR}/CMakeFiles/mbedcrypto_version.cpp")
  file(WRITE "${source}" [[
#include <mbedtls/version.h>
#include <cstdio>
int main()
{
    std::printf("%u %u", static_cast<unsigned>(MBEDTLS_VERSION_NUMBER), mbedtls_version_get_number());
    return 0;
}
]])
  try_run(run_result compile_result "${CMAKE_BINARY_DIR}/CMakeFiles/mbedcrypto_version" "${source}"
    CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${MbedCrypto_INCLUDE_DIR}"
    LINK_LIBRARIES "${MbedCrypto_LIBRARY}"
    COMPILE_OUTPUT_VARIABLE compile_output
    RUN_OUTPUT_VARIABLE run_output)
  if(NOT compile_result OR NOT run_result EQUAL 0)
    message(FATAL_ERROR
      "Found mbed TLS ${MbedCrypto_VERSION} as ${found}, but a program built with them does not "
      "run: they may come from different installations.\n${compile_output}")
  endif()
  separate_arguments(numbers UNIX_COMMAND "${run_output}")
  list(GET numbers 0 header_number)
  list(GET numbers 1 library_number)
  if(NOT header_number EQUAL library_number)
    math(EXPR header_hex "${header_number}" OUTPUT_FORMAT HEXADECIMAL)
    math(EXPR library_hex "${library_number}" OUTPUT_FORMAT HEXADECIMAL)
    message(FATAL_ERROR
      "Found ${found}, which do not belong together: the headers are version ${header_hex}, "
      "the library reports ${library_hex}. Set MbedCrypto_LIBRARY and MbedCrypto_INCLUDE_DIR "
      "to one installation.")
  endif()
  set(MbedCrypto_CHECKED_PAIR "${MbedCrypto_LIBRARY};${MbedCrypto_INCLUDE_DIR}" CACHE INTERNAL
    "The library and headers whose versions were found to agree")
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(MbedCrypto
  REQUIRED_VARS MbedCrypto_LIBRARY MbedCrypto_INCLUDE_DIR
  VERSION_VAR MbedCrypto_VERSION)

if(MbedCrypto_FOUND AND NOT TARGET MbedTLS::mbedcrypto)
  add_library(MbedTLS::mbedcrypto UNKNOWN IMPORTED)
  set_target_properties(MbedTLS::mbedcrypto PROPERTIES
    IMPORTED_LOCATION "${MbedCrypto_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${MbedCrypto_INCLUDE_DIR}")
endif()

mark_as_advanced(MbedCrypto_INCLUDE_DIR MbedCrypto_LIBRARY)
