# Fails when a package's source includes a header of a package listed after
# it in KUV_PACKAGES, the dependency order every package keeps.
#   cmake -DSOURCE_DIR=<tree> -DPACKAGES=pkg/base,pkg/json,... -P check_package_order.cmake
# A file belongs to the nearest package directory above it; so does a
# header. Tests, fuzz targets and test helpers of a package are checked too:
# they may use only what the package itself may use, and the package. The
# exceptions: a package's tests may talk to the test host (tests/testhost),
# which plays the host's side, and its end-to-end tests run it with the
# packages built on it (their CMake targets list them).
cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR OR NOT PACKAGES)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<dir> -DPACKAGES=<a,b,...> -P check_package_order.cmake")
endif()
string(REPLACE "," ";" PACKAGES "${PACKAGES}")

# The package of a path relative to the tree ("" when none): the longest
# listed directory that is the path's directory or one above it.
function(package_of path out)
  get_filename_component(dir "${path}" DIRECTORY)
  set(best "")
  foreach(pkg IN LISTS PACKAGES)
    if(dir STREQUAL pkg OR dir MATCHES "^${pkg}/")
      string(LENGTH "${pkg}" len)
      string(LENGTH "${best}" bestLen)
      if(len GREATER bestLen)
        set(best "${pkg}")
      endif()
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

set(index 0)
foreach(pkg IN LISTS PACKAGES)
  string(REPLACE "/" "_" key "${pkg}")
  set(rank_${key} ${index})
  math(EXPR index "${index} + 1")
endforeach()

set(failures "")
foreach(pkg IN LISTS PACKAGES)
  file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${pkg}/*.h" "${SOURCE_DIR}/${pkg}/*.cpp")
  foreach(file IN LISTS files)
    package_of("${file}" owner)
    if(NOT owner STREQUAL pkg)
      continue()  # a package below this one; checked in its own turn
    endif()
    if(file MATCHES "_e2e_test\\.cpp$")
      continue()
    endif()
    string(REPLACE "/" "_" ownerKey "${owner}")
    file(STRINGS "${SOURCE_DIR}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
    foreach(line IN LISTS includes)
      if(NOT line MATCHES "#[ \t]*include[ \t]+\"([^\"]+)\"")
        continue()
      endif()
      set(header "${CMAKE_MATCH_1}")
      package_of("${header}" used)
      if(used STREQUAL "" OR used STREQUAL owner)
        continue()
      endif()
      if(file MATCHES "_test\\.cpp$" AND header MATCHES "^tests/testhost/")
        continue()
      endif()
      string(REPLACE "/" "_" usedKey "${used}")
      if(rank_${usedKey} GREATER rank_${ownerKey})
        list(APPEND failures "${file}: includes \"${header}\" of ${used}, which is listed after ${owner}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "packages that use packages listed after them:\n${text}")
endif()
message(STATUS "every package uses only packages listed before it")
