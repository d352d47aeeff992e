# Finds the crypto library of mbed TLS where the distribution ships no CMake
# package (Debian 12 ships 2.28 with headers and libmbedcrypto only) and
# provides the same imported target as the upstream package:
#
#   MbedTLS::mbedcrypto
#
# Result variables: MbedCrypto_FOUND, MbedCrypto_VERSION,
# MbedCrypto_INCLUDE_DIR, MbedCrypto_LIBRARY.

find_path(MbedCrypto_INCLUDE_DIR NAMES mbedtls/sha1.h)
find_library(MbedCrypto_LIBRARY NAMES mbedcrypto)

if(MbedCrypto_INCLUDE_DIR)
  # 2.x keeps the version in version.h, 3.x in build_info.h.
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
