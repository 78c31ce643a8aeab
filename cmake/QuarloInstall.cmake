# Installing the whole suite (`cmake --install`) and packaging it as one Debian package (CPack).
#
# Layout under the prefix (Debian's when the prefix is /usr: GNUInstallDirs then puts the
# libraries in lib/<multiarch>):
#   LIBDIR            the shared libraries, each with its SONAME and version, and their
#                     pkg-config files (LIBDIR/pkgconfig)
#   INCLUDEDIR        quarloc.h, wnaspi32.h with wnaspi32_names.h, dbfile32.h
#   QUARLO_OCTDIR     the Octave modules and every *.m file of the build's module folder (the
#                     notice wrapper and the help texts), in Octave's site folder for compiled
#                     functions of this Octave's API, so Octave finds them without addpath
#   BINDIR            busprobe, cwatch95
#   DATADIR/quarlo    the firmware image of the simulated boxes and the examples
#   DOCDIR            README.md
# mkcoff and the test programs stay out: mkcoff only makes test images for the simulated boxes
# from a description, which the shipped image already is, and cannot make firmware for a real
# box.
#
# Every module, library and program finds the libraries through a RUNPATH relative to $ORIGIN,
# so an installed tree works wherever it is unpacked, and the bus library that the driver loads
# by name (libwnaspi32.so, and libDbfile32.so for quarlo2mesc32) is found beside the platform
# library that loads it.
include(GNUInstallDirs)

# Octave's site folder for compiled functions, as this Octave names it, mapped under our prefix.
function(_quarlo_octave_config var out)
  execute_process(COMMAND ${OCTAVE_CONFIG} -p ${var} OUTPUT_VARIABLE value
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
find_program(OCTAVE_CONFIG octave-config REQUIRED)
_quarlo_octave_config(OCTAVE_HOME _oct_home)
_quarlo_octave_config(LOCALAPIOCTFILEDIR _oct_site)
_quarlo_octave_config(OCTLIBDIR _oct_libdir)
file(RELATIVE_PATH _oct_site_rel "${_oct_home}" "${_oct_site}")
set(QUARLO_OCTDIR "${_oct_site_rel}" CACHE STRING
    "Folder of the Octave modules, relative to the install prefix (Octave's site folder)")

# Run paths of the installed files, relative to where each one lies.
function(_quarlo_full_dir dir out)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
function(_quarlo_origin_rpath from_dir out)
  _quarlo_full_dir("${from_dir}" from)
  file(RELATIVE_PATH rel "${from}" "${CMAKE_INSTALL_FULL_LIBDIR}")
  if(rel STREQUAL "")
    set(${out} "\$ORIGIN" PARENT_SCOPE)
  else()
    set(${out} "\$ORIGIN/${rel}" PARENT_SCOPE)
  endif()
endfunction()

set(QUARLO_INSTALL_LIBS quarlo_platform quarlo_boxsim wnaspi32 quarloc32bc quarloc32ms dbfile32)
set(QUARLO_INSTALL_MODULES quarlo_mex scrollplot_mex serialmex_mex quarlo2mesc32_mex applocate_mex)
set(QUARLO_INSTALL_PROGRAMS busprobe cwatch95)

_quarlo_origin_rpath("${CMAKE_INSTALL_LIBDIR}" _rpath_lib)
_quarlo_origin_rpath("${QUARLO_OCTDIR}" _rpath_mex)
_quarlo_origin_rpath("${CMAKE_INSTALL_BINDIR}" _rpath_bin)
set_target_properties(${QUARLO_INSTALL_LIBS} PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR} INSTALL_RPATH "${_rpath_lib}")
set_target_properties(${QUARLO_INSTALL_MODULES} PROPERTIES INSTALL_RPATH "${_rpath_mex}")
set_target_properties(${QUARLO_INSTALL_PROGRAMS} PROPERTIES INSTALL_RPATH "${_rpath_bin}")

# The libraries with their name links: the driver loads libwnaspi32.so and quarlo2mesc32 loads
# libDbfile32.so by these names, and C programs link -lquarloc32bc.
install(TARGETS ${QUARLO_INSTALL_LIBS} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS ${QUARLO_INSTALL_MODULES} LIBRARY DESTINATION ${QUARLO_OCTDIR})
install(DIRECTORY ${QUARLO_MEX_DIR}/ DESTINATION ${QUARLO_OCTDIR} FILES_MATCHING PATTERN "*.m")
install(TARGETS ${QUARLO_INSTALL_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/quarloc.h ${PROJECT_SOURCE_DIR}/include/wnaspi32.h
              ${PROJECT_SOURCE_DIR}/include/wnaspi32_names.h ${PROJECT_SOURCE_DIR}/include/dbfile32.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${QUARLO_FIRMWARE} DESTINATION ${CMAKE_INSTALL_DATADIR}/quarlo)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DATADIR}/quarlo/examples
        PATTERN CMakeLists.txt EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# One pkg-config file per public library, relocatable: its prefix is found from where it lies.
_quarlo_full_dir("${CMAKE_INSTALL_LIBDIR}/pkgconfig" _pc_dir)
file(RELATIVE_PATH QUARLO_PC_TO_PREFIX "${_pc_dir}" "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/$" "" QUARLO_PC_TO_PREFIX "${QUARLO_PC_TO_PREFIX}")
function(_quarlo_pkgconfig name lib description)
  set(QUARLO_PC_NAME ${name})
  set(QUARLO_PC_LIB ${lib})
  set(QUARLO_PC_DESCRIPTION "${description}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/quarlo.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/${name}.pc
                 @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/${name}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()
_quarlo_pkgconfig(quarloc quarloc32bc "Flat C API of the Quarlo driver (libquarloc32bc)")
_quarlo_pkgconfig(quarloc32ms quarloc32ms "Flat C API of the Quarlo driver (libquarloc32ms)")
_quarlo_pkgconfig(wnaspi32 wnaspi32
                  "The Quarlo bus library (simulated boxes or SCSI generic devices)")
_quarlo_pkgconfig(dbfile32 Dbfile32 "The ME'scope data block file writer")

# ---- the Debian package: `cpack -G DEB` in a tree configured with the prefix /usr ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarlo)
set(CPACK_PACKAGE_VENDOR "Quarlo host software team")
set(CPACK_PACKAGE_CONTACT "Quarlo host software team <quarlo-host@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Driver, bus library and tools of the Quarlo dynamic signal analyzer")
set(CPACK_PACKAGE_DESCRIPTION
    "The driver of the Quarlo dynamic signal analyzer for Octave (quarlo) and as a flat C API \
(libquarloc32bc, libquarloc32ms), the bus library beneath it with simulated boxes as its default \
and SCSI generic devices for real boxes, the tools beside it (busprobe, scrollplot, serialmex \
and cwatch95, quarlo2mesc32 with libDbfile32, applocate), the firmware image of the simulated \
boxes and examples.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # quarlo_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# Octave's own libraries, which the modules link and the interpreter has loaded before them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${_oct_libdir}")
# What dpkg-shlibdeps cannot see: the modules need the interpreter, not only its libraries; the
# driver's "help" opens documents with xdg-open; the Python example needs Python 3; the C example
# a compiler and pkg-config.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "octave")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, python3")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gcc | c-compiler, pkg-config")
include(CPack)
