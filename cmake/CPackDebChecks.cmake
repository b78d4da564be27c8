# Run by cpack before it makes a package (CPACK_PROJECT_CONFIG_FILE).
#
# A Debian package whose control file would be wrong is not made at all:
# without dpkg-shlibdeps CPack would quietly write a package that depends on
# none of the libraries the program links, and without `file` it cannot tell
# which installed files are programs. A build without Debian's hardening
# flags (see DebianBuildFlags.cmake) is refused too.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

cmake_policy(SET CMP0109 NEW)  # a program is found only where it may run
set(missing)
find_program(TARNWICK_SHLIBDEPS dpkg-shlibdeps)
if(NOT TARNWICK_SHLIBDEPS)
  list(APPEND missing "dpkg-shlibdeps (package dpkg-dev), which finds the package's dependencies")
endif()
find_program(TARNWICK_FILE file)
if(NOT TARNWICK_FILE)
  list(APPEND missing "file (package file), which finds the programs among the package's files")
endif()
if(missing)
  list(JOIN missing "\n  " text)
  message(FATAL_ERROR "cannot make the Debian package: missing\n  ${text}\n"
                      "(as root: bash scripts/install-deps.sh --build)")
endif()
if(NOT CPACK_TARNWICK_HARDENED)
  message(FATAL_ERROR "cannot make the Debian package: this build was configured without "
                      "Debian's hardening flags (dpkg-buildflags missing at configure time, "
                      "or a build type without optimisation); configure it again as Release")
endif()
