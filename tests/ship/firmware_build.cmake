# The firmware recipes' builds: the Buildroot package and the Yocto recipe
# under packaging/ configure, build and install the product as their build
# systems run CMake, against a fake sysroot that holds pugixml and nothing
# else; then their own install steps copy what they copy into the image.
#   cmake -DSRC=<source> -DWORK=<scratch> -DPUGIXML_DIR=<host pugixml's
#         config dir> [-DGENERATOR=Ninja] -P firmware_build.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

macro(fail)
  message(FATAL_ERROR ${ARGV})
endmacro()

# The sysroot: pugixml's headers, libraries and package files, at the paths
# the host has them (its package files find the rest relative to
# themselves).
set(sysroot ${WORK}/sysroot)
get_filename_component(pugi_prefix ${PUGIXML_DIR} DIRECTORY)
while(NOT EXISTS ${pugi_prefix}/include/pugixml.hpp)
  get_filename_component(up ${pugi_prefix} DIRECTORY)
  if(up STREQUAL pugi_prefix)
    fail("no pugixml.hpp above ${PUGIXML_DIR}")
  endif()
  set(pugi_prefix ${up})
endwhile()
get_filename_component(pugi_libdir ${PUGIXML_DIR} DIRECTORY)
get_filename_component(pugi_libdir ${pugi_libdir} DIRECTORY)
file(GLOB pugi_headers ${pugi_prefix}/include/pugi*.hpp)
file(GLOB pugi_libs ${pugi_libdir}/libpugixml*)
file(COPY ${pugi_headers} DESTINATION ${sysroot}${pugi_prefix}/include)
file(COPY ${pugi_libs} DESTINATION ${sysroot}${pugi_libdir})
file(COPY ${PUGIXML_DIR}/ DESTINATION ${sysroot}${PUGIXML_DIR})

# Both build systems hand CMake a toolchain file that roots every library,
# header and package lookup in the target's sysroot. (Theirs also sets
# CMAKE_SYSROOT for the compiler; this sysroot has no C library, so the
# host compiler keeps its own and only the lookups are rerooted.)
execute_process(COMMAND uname -m OUTPUT_VARIABLE processor OUTPUT_STRIP_TRAILING_WHITESPACE)
find_program(cxx NAMES c++ g++ REQUIRED)
file(WRITE ${WORK}/toolchain.cmake "
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${processor})
set(CMAKE_CXX_COMPILER ${cxx})
set(CMAKE_FIND_ROOT_PATH ${sysroot})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
")

# Runs a command, failing the test with its output.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc)
    fail("${what} failed (${rc}):\n${out}")
  endif()
endfunction()

# One value of a recipe, its continuation lines joined.
function(recipe_value file regex out)
  file(READ ${file} text)
  string(REPLACE "\\\n" " " text "${text}")
  if(NOT text MATCHES "${regex}")
    fail("${file}: no match for ${regex}")
  endif()
  separate_arguments(words UNIX_COMMAND "${CMAKE_MATCH_1}")
  set(${out} ${words} PARENT_SCOPE)
endfunction()

# The shell body of a make define or a bitbake function (run from a file:
# a CMake list would split it at its semicolons).
function(recipe_body file regex out)
  file(READ ${file} text)
  if(NOT text MATCHES "${regex}")
    fail("${file}: no match for ${regex}")
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

# What any product install must hold, staged under root with prefix /usr.
function(check_staged name root unit)
  foreach(f usr/sbin/kivagent usr/bin/kivtool usr/libexec/kiv/kivagent-supervise
            usr/share/doc/kiv/examples/S99kivagent usr/share/doc/kiv/examples/kivagent.default
            usr/share/man/man8/kivagent.8 usr/share/man/man5/kiv.conf.5 ${unit})
    if(NOT EXISTS ${root}/${f})
      fail("${name}: ${f} is not installed")
    endif()
  endforeach()
  file(STRINGS ${root}/usr/share/doc/kiv/examples/S99kivagent paths REGEX "^KIVAGENT")
  if(NOT paths STREQUAL "KIVAGENT=/usr/sbin/kivagent;KIVAGENT_SUPERVISOR=/usr/libexec/kiv/kivagent-supervise")
    fail("${name}: the init script names ${paths}")
  endif()
endfunction()

# Where pugixml was found: in the sysroot, never on the host; and the
# product only (the lab's servers and viewers have no place on a camera).
function(check_configured name tree)
  file(STRINGS ${tree}/CMakeCache.txt dir REGEX "^pugixml_DIR:")
  if(NOT dir MATCHES "=${sysroot}/")
    fail("${name}: pugixml not taken from the sysroot: ${dir}")
  endif()
  if(EXISTS ${tree}/lab)
    fail("${name}: the recipe builds the lab too")
  endif()
endfunction()

# Buildroot's cmake-package: configure in the build directory with the
# infrastructure's options and the package's KIVAGENT_CONF_OPTS, make, make
# install/fast into the target, then the package's init install step.
set(mk ${SRC}/packaging/buildroot/kivagent/kivagent.mk)
recipe_value(${mk} "\nKIVAGENT_CONF_OPTS = ([^\n]*)" br_opts)
set(br ${WORK}/buildroot)
run("Buildroot configure" ${CMAKE_COMMAND} -S ${SRC} -B ${br}/build -G "Unix Makefiles"
    -DCMAKE_TOOLCHAIN_FILE=${WORK}/toolchain.cmake -DCMAKE_INSTALL_PREFIX=/usr
    -DCMAKE_COLOR_MAKEFILE=OFF -DBUILD_DOC=OFF -DBUILD_DOCS=OFF -DBUILD_EXAMPLE=OFF
    -DBUILD_EXAMPLES=OFF -DBUILD_TEST=OFF -DBUILD_TESTS=OFF -DBUILD_TESTING=OFF
    -DBUILD_SHARED_LIBS=ON -DCMAKE_BUILD_TYPE=Release ${br_opts})
check_configured(Buildroot ${br}/build)
run("Buildroot build" ${CMAKE_COMMAND} --build ${br}/build -j 6)
run("Buildroot install" ${CMAKE_COMMAND} -E env DESTDIR=${br}/target
    ${CMAKE_COMMAND} --build ${br}/build --target install/fast)
check_staged(Buildroot ${br}/target usr/lib/systemd/system/kivagent.service)
recipe_body(${mk} "define KIVAGENT_INSTALL_INIT_SYSV\n(.*)\nendef\n\ndefine KIVAGENT_INSTALL_INIT_SYSTEMD" br_init)
string(REPLACE "$(INSTALL)" "install" br_init "${br_init}")
string(REPLACE "$(TARGET_DIR)" "${br}/target" br_init "${br_init}")
file(WRITE ${br}/init_install.sh "${br_init}\n")
run("Buildroot's init install" sh -e ${br}/init_install.sh)
foreach(f etc/init.d/S99kivagent etc/default/kivagent)
  if(NOT EXISTS ${br}/target/${f})
    fail("Buildroot: the package does not install ${f}")
  endif()
endforeach()
message(STATUS "ok   Buildroot package: configured against the sysroot, built, installed, init script in place")

# Yocto's cmake class: Ninja, the install directories as the distribution's
# variables give them (relative to the prefix where they lie under it), the
# recipe's EXTRA_OECMAKE, then DESTDIR install and the recipe's
# do_install:append.
set(bb ${SRC}/packaging/yocto/kivagent_0.1.0.bb)
recipe_value(${bb} "\nEXTRA_OECMAKE = \"([^\"]*)\"" oe_opts)
list(TRANSFORM oe_opts REPLACE "\\\${systemd_system_unitdir}" "/lib/systemd/system")
set(oe ${WORK}/yocto)
run("Yocto configure" ${CMAKE_COMMAND} -S ${SRC} -B ${oe}/build -G ${GENERATOR}
    -DCMAKE_INSTALL_PREFIX:PATH=/usr -DCMAKE_INSTALL_BINDIR:PATH=bin
    -DCMAKE_INSTALL_SBINDIR:PATH=sbin -DCMAKE_INSTALL_LIBEXECDIR:PATH=libexec
    -DCMAKE_INSTALL_SYSCONFDIR:PATH=/etc -DCMAKE_INSTALL_SHAREDSTATEDIR:PATH=../com
    -DCMAKE_INSTALL_LOCALSTATEDIR:PATH=/var -DCMAKE_INSTALL_LIBDIR:PATH=lib
    -DCMAKE_INSTALL_INCLUDEDIR:PATH=include -DCMAKE_INSTALL_DATAROOTDIR:PATH=share
    -DLIB_SUFFIX= -DCMAKE_INSTALL_SO_NO_EXE=0 -DCMAKE_TOOLCHAIN_FILE:FILEPATH=${WORK}/toolchain.cmake
    -DCMAKE_NO_SYSTEM_FROM_IMPORTED=1 -DCMAKE_EXPORT_NO_PACKAGE_REGISTRY=ON
    -DFETCHCONTENT_FULLY_DISCONNECTED=ON ${oe_opts})
check_configured(Yocto ${oe}/build)
run("Yocto build" ${CMAKE_COMMAND} --build ${oe}/build -j 6)
run("Yocto install" ${CMAKE_COMMAND} -E env DESTDIR=${oe}/image
    ${CMAKE_COMMAND} --build ${oe}/build --target install)
check_staged(Yocto ${oe}/image lib/systemd/system/kivagent.service)
recipe_body(${bb} "do_install:append\\(\\) {\n(.*)\n}\n" oe_install)
foreach(v "D=${oe}/image" "sysconfdir=/etc" "docdir=/usr/share/doc")
  string(REGEX MATCH "^[^=]*" name "${v}")
  string(REGEX REPLACE "^[^=]*=" "" value "${v}")
  string(REPLACE "\${${name}}" "${value}" oe_install "${oe_install}")
endforeach()
# A sysvinit distribution.
string(REGEX REPLACE "\\\${@bb\\.utils\\.contains\\('DISTRO_FEATURES', 'sysvinit', 'true', 'false', d\\)}"
       "true" oe_install "${oe_install}")
file(WRITE ${oe}/do_install_append.sh "${oe_install}\n")
run("Yocto's do_install:append" sh -e ${oe}/do_install_append.sh)
foreach(f etc/init.d/kivagent etc/default/kivagent)
  if(NOT EXISTS ${oe}/image/${f})
    fail("Yocto: the recipe does not install ${f}")
  endif()
endforeach()
message(STATUS "ok   Yocto recipe: configured against the sysroot, built, installed, init script in place")
file(REMOVE_RECURSE ${WORK})
