# Debian's hardening build flags for the native Linux build.
#
# The program is shipped as a Debian package, so it is compiled the way a
# package built by debhelper would be: the preprocessor, compiler and linker
# flags come from dpkg-buildflags (stack protector, _FORTIFY_SOURCE, format
# checks, read-only relocations with immediate binding). The optimisation
# level and debug information stay with CMAKE_BUILD_TYPE, so -O and -g are
# left out of what dpkg-buildflags says. DEB_BUILD_MAINT_OPTIONS in the
# environment chooses the features as for any package; without it
# "hardening=+all" is asked for (Debian's defaults leave out BIND_NOW).
#
# Sanitizer and fuzz builds keep their own instrumentation and take none of
# this, nor do builds without optimisation (Debug), where _FORTIFY_SOURCE
# has no effect and its warning would stop the build. TARNWICK_HARDENED tells the packaging step whether the flags were
# applied: a package is only made from a hardened build.
set(TARNWICK_HARDENED OFF)
if(WIN32 OR TARNWICK_SANITIZE OR TARNWICK_TSAN OR TARNWICK_FUZZ)
  return()
endif()
if(NOT CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  message(STATUS "Debian build flags: not used in a build of type '${CMAKE_BUILD_TYPE}'")
  return()
endif()

find_program(TARNWICK_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT TARNWICK_DPKG_BUILDFLAGS)
  message(WARNING "dpkg-buildflags not found (Debian's dpkg-dev package): building without "
                  "Debian's hardening flags; no Debian package can be made from this build")
  return()
endif()

if(DEFINED ENV{DEB_BUILD_MAINT_OPTIONS})
  set(maint_options "$ENV{DEB_BUILD_MAINT_OPTIONS}")
else()
  set(maint_options "hardening=+all")
endif()

# Returns the flags dpkg-buildflags gives for one kind, without -O and -g.
function(tarnwick_dpkg_flags kind out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=${maint_options}"
            ${TARNWICK_DPKG_BUILDFLAGS} --get ${kind}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE flags
    ERROR_VARIABLE err
    RESULT_VARIABLE rc
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed (${rc}): ${err}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^-(O[0-9sgz]?|g[0-9]?)$")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

tarnwick_dpkg_flags(CPPFLAGS cpp_flags)
tarnwick_dpkg_flags(CFLAGS c_flags)
tarnwick_dpkg_flags(CXXFLAGS cxx_flags)
tarnwick_dpkg_flags(LDFLAGS ld_flags)
add_compile_options(${cpp_flags}
                    "$<$<COMPILE_LANGUAGE:C>:${c_flags}>"
                    "$<$<COMPILE_LANGUAGE:CXX>:${cxx_flags}>")
add_link_options(${ld_flags})
list(JOIN cpp_flags " " shown_cpp)
list(JOIN cxx_flags " " shown_cxx)
list(JOIN ld_flags " " shown_ld)
message(STATUS "Debian build flags (${maint_options}): ${shown_cpp} ${shown_cxx}; link: ${shown_ld}")
set(TARNWICK_HARDENED ON)
