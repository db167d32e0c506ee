# The static archives of gRPC and what it needs (protobuf, abseil, OpenSSL, c-ares, re2, zlib),
# of libyaml and of libcrypt, for the programs that link them instead of the shared libraries
# (kavu-pathtrace, kavu-element): one copy of each, bound at link time, so that the loader has
# no libraries of theirs to map and no symbols of theirs to bind when the program starts.
#
# kavu_transport_archives(<prefix>) sets <prefix>_ARCHIVES to the archives in link order, or
# to "" when one is not installed (the program then links the shared libraries), and
# <prefix>_SYSTEM to the system libraries they need (dl, rt, pthread, atomic), which stay shared
# unless the program is static.
function(kavu_transport_archives prefix)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(KAVU_TRANSPORT_DEPS QUIET grpc++ protobuf yaml-0.1 libcrypto)
  set(archives "")
  set(system "")
  set(names ${KAVU_TRANSPORT_DEPS_STATIC_LIBRARIES} crypt)
  list(REMOVE_DUPLICATES names)
  foreach(name IN LISTS names)
    if(name MATCHES "^(dl|rt|m|pthread|atomic|systemd)$")
      list(APPEND system ${name})
      continue()
    endif()
    string(MAKE_C_IDENTIFIER "KAVU_ARCHIVE_${name}" var)
    find_library(${var} NAMES lib${name}.a)
    if(NOT ${var})
      message(STATUS "lib${name}.a is not installed: the programs link gRPC's shared libraries")
      set(archives "")
      break()
    endif()
    list(APPEND archives ${${var}})
  endforeach()
  if(NOT KAVU_TRANSPORT_DEPS_FOUND)
    set(archives "")
  endif()
  set(${prefix}_ARCHIVES "${archives}" PARENT_SCOPE)
  set(${prefix}_SYSTEM "${system}" PARENT_SCOPE)
endfunction()
