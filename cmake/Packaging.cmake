# Installing and packaging the program.
#
# Linux: `cmake --install` puts tarnwick and tarnwick-reg in bin/ (see
# console/), their manual pages, the documentation files, the systemd unit
# and /etc/tarnwick/tarnwick.conf; `cpack -G DEB` (or the `package` target) makes the Debian package
# from the same rules, with maintainer scripts that create the service's
# user. Windows: the `installer` target makes the setup program of the
# build's architecture with makensis.
set(TARNWICK_PUBLISHER "Brindlecote")
set(TARNWICK_PACKAGE_CONTACT "Brindlecote <tarnwick@brindlecote.example>" CACHE STRING
    "Maintainer of the Debian package")
set(packaging_out ${CMAKE_BINARY_DIR}/packaging)

if(NOT WIN32)
  set(deb_dir ${PROJECT_SOURCE_DIR}/packaging/debian)
  set(VERSION ${PROJECT_VERSION})
  set(MAINTAINER ${TARNWICK_PACKAGE_CONTACT})

  # Manual pages and the changelog, compressed as Debian wants them.
  set(compressed)
  foreach(file tarnwick.8 tarnwick-reg.8 changelog)
    set(source ${deb_dir}/${file})
    if(file STREQUAL changelog)
      set(source ${deb_dir}/changelog.in)
    endif()
    configure_file(${source} ${packaging_out}/${file} @ONLY)
    add_custom_command(OUTPUT ${packaging_out}/${file}.gz
      COMMAND gzip -9nkf ${packaging_out}/${file}
      DEPENDS ${packaging_out}/${file}
      VERBATIM)
    list(APPEND compressed ${packaging_out}/${file}.gz)
  endforeach()
  install(FILES ${packaging_out}/tarnwick.8.gz ${packaging_out}/tarnwick-reg.8.gz DESTINATION share/man/man8)

  # The configuration file and its manual page, made from the table of
  # settings by a tool of the build (program/config_files.cpp).
  set(SETTINGS "@SETTINGS@")  # left for the tool
  configure_file(${deb_dir}/tarnwick.conf.5.in ${packaging_out}/tarnwick.conf.5.in @ONLY)
  add_custom_command(OUTPUT ${packaging_out}/tarnwick.conf ${packaging_out}/tarnwick.conf.5
    COMMAND tarnwick-config-files ${packaging_out}/tarnwick.conf ${packaging_out}/tarnwick.conf.5.in
            ${packaging_out}/tarnwick.conf.5
    DEPENDS tarnwick-config-files ${packaging_out}/tarnwick.conf.5.in
    VERBATIM)
  add_custom_command(OUTPUT ${packaging_out}/tarnwick.conf.5.gz
    COMMAND gzip -9nkf ${packaging_out}/tarnwick.conf.5
    DEPENDS ${packaging_out}/tarnwick.conf.5
    VERBATIM)
  list(APPEND compressed ${packaging_out}/tarnwick.conf ${packaging_out}/tarnwick.conf.5.gz)
  install(FILES ${packaging_out}/tarnwick.conf.5.gz DESTINATION share/man/man5)
  # A conffile of the package (packaging/debian/conffiles); an installation
  # by hand keeps a file that is there already.
  install(CODE "
    if(NOT EXISTS \"\$ENV{DESTDIR}/etc/tarnwick/tarnwick.conf\")
      file(INSTALL \"${packaging_out}/tarnwick.conf\" DESTINATION /etc/tarnwick
           PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
  ")
  install(FILES ${packaging_out}/changelog.gz ${deb_dir}/copyright DESTINATION share/doc/tarnwick)
  # README and NEWS, compressed as Debian's policy wants documentation.
  foreach(doc README.md NEWS.md)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${doc})
      add_custom_command(OUTPUT ${packaging_out}/${doc}.gz
        COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${doc} ${packaging_out}/${doc}
        COMMAND gzip -9nf ${packaging_out}/${doc}
        DEPENDS ${PROJECT_SOURCE_DIR}/${doc}
        VERBATIM)
      list(APPEND compressed ${packaging_out}/${doc}.gz)
      install(FILES ${packaging_out}/${doc}.gz DESTINATION share/doc/tarnwick)
    endif()
  endforeach()
  add_custom_target(tarnwick_package_files ALL DEPENDS ${compressed})

  # The unit names the program by the prefix of the installation itself
  # (cpack installs to /usr, `cmake --install` by default to /usr/local).
  # Units of packages installed to /usr go where Debian 12 keeps them.
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(unit_dir /lib/systemd/system)
    else()
      set(unit_dir \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
    endif()
    set(BINDIR \"\${CMAKE_INSTALL_PREFIX}/bin\")
    configure_file(\"${deb_dir}/tarnwick.service.in\" \"${packaging_out}/tarnwick.service\" @ONLY)
    file(INSTALL \"${packaging_out}/tarnwick.service\" DESTINATION \"\${unit_dir}\"
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  ")

  # A stripped installation (the package's) loses the compiler's notes as
  # well, as Debian's strip step does.
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      foreach(program tarnwick tarnwick-reg)
        execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
                                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/\${program}\"
                        RESULT_VARIABLE rc)
        if(NOT rc EQUAL 0)
          message(FATAL_ERROR \"objcopy of bin/\${program} failed: \${rc}\")
        endif()
      endforeach()
    endif()
  ")
  install(FILES ${deb_dir}/lintian-overrides DESTINATION share/lintian/overrides RENAME tarnwick)

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME tarnwick)
  set(CPACK_PACKAGE_VENDOR ${TARNWICK_PUBLISHER})
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_CONTACT ${TARNWICK_PACKAGE_CONTACT})
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "NNTP proxy that routes each login to the news server it names")
  # The extended description; CPack puts the summary above it.
  string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "Tarnwick lets newsreaders on a network without Internet access read news\n"
      "from any server. The newsreader names the server in its login\n"
      "(AUTHINFO USER user#host[:port]), and the proxy connects to that server,\n"
      "passes the login on and relays the session. It runs as a hardened systemd\n"
      "service with its own user and logs one line per session to the journal.")
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${deb_dir}/postinst ${deb_dir}/prerm ${deb_dir}/postrm
      ${deb_dir}/conffiles)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # The unit's absolute folder needs installation below DESTDIR, which
  # installs to CPACK_INSTALL_PREFIX.
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_INSTALL_PREFIX /usr)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_OUTPUT_FILE_PREFIX ${packaging_out})
  # dpkg-shlibdeps, `file` and a hardened build, or no package at all.
  set(CPACK_TARNWICK_HARDENED ${TARNWICK_HARDENED})
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/CPackDebChecks.cmake)
  include(CPack)
else()
  # The setup program: 64-bit for the x86_64 build (Program Files, the
  # registry's 64-bit view), 32-bit for the i686 one (Program Files (x86)
  # on 64-bit Windows, the 32-bit view), both from one script.
  find_program(TARNWICK_MAKENSIS makensis)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(nsis_arch x64)
  else()
    set(nsis_arch x86)
  endif()
  set(TARNWICK_INSTALLER
      ${packaging_out}/tarnwick-${PROJECT_VERSION}-${nsis_arch}-setup.exe)
  if(TARNWICK_MAKENSIS)
    add_custom_command(OUTPUT ${TARNWICK_INSTALLER}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${packaging_out}
      COMMAND ${TARNWICK_MAKENSIS} -V2 -NOCD
              -DARCH=${nsis_arch}
              -DVERSION=${PROJECT_VERSION}
              -DPUBLISHER=${TARNWICK_PUBLISHER}
              -DPROGRAM=$<TARGET_FILE:tarnwick>
              -DOUTFILE=${TARNWICK_INSTALLER}
              -DICON=${TARNWICK_APP_ICO}
              ${PROJECT_SOURCE_DIR}/packaging/windows/tarnwick.nsi
      DEPENDS tarnwick ${TARNWICK_APP_ICO}
              ${PROJECT_SOURCE_DIR}/packaging/windows/tarnwick.nsi
              ${PROJECT_SOURCE_DIR}/packaging/windows/uninstall-wait.nsi
              ${PROJECT_SOURCE_DIR}/packaging/windows/version-resource.nsh
              ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md
      VERBATIM)
    add_custom_target(installer DEPENDS ${TARNWICK_INSTALLER})
  else()
    add_custom_target(installer
      COMMAND ${CMAKE_COMMAND} -E echo "makensis not found: install Debian's nsis package"
      COMMAND ${CMAKE_COMMAND} -E false)
  endif()
endif()
