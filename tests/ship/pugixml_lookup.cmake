# The product build on SDKs whose pugixml has no pugixml::pugixml target: a
# fake sysroot holding the header, the libraries, a pkg-config file and an
# older release's CMake package (its one target named plain "pugixml"). The agent must link the sysroot's library, the static
# one unless the shared one is asked for.
#   cmake -DSRC=<source> -DWORK=<scratch dir> -P pugixml_lookup.cmake
cmake_minimum_required(VERSION 3.18)
file(REMOVE_RECURSE ${WORK})
set(root ${WORK}/sysroot)
file(MAKE_DIRECTORY ${root}/include ${root}/lib/pkgconfig)
find_file(header pugixml.hpp PATHS /usr/include NO_DEFAULT_PATH REQUIRED)
get_filename_component(incdir ${header} DIRECTORY)
file(COPY ${incdir}/pugixml.hpp ${incdir}/pugiconfig.hpp DESTINATION ${root}/include)
file(GLOB libs /usr/lib/${ARCH}/libpugixml.*)
if(NOT libs)
  message(FATAL_ERROR "no libpugixml in /usr/lib/${ARCH}")
endif()
file(COPY ${libs} DESTINATION ${root}/lib)
file(WRITE ${root}/lib/pkgconfig/pugixml.pc
"prefix=${root}\nincludedir=\${prefix}/include\nlibdir=\${prefix}/lib\n
Name: pugixml\nDescription: XML parser\nVersion: 1.13\nCflags: -I\${includedir}\nLibs: -L\${libdir} -lpugixml\n")
file(WRITE ${root}/lib/cmake/pugixml/pugixml-config.cmake
"add_library(pugixml STATIC IMPORTED)
set_target_properties(pugixml PROPERTIES IMPORTED_LOCATION ${root}/lib/libpugixml.a
                      INTERFACE_INCLUDE_DIRECTORIES ${root}/include)
")

# name | how it is found | KIV_SHARED_PUGIXML | what the agent's link must name
# (without the package, the host's own pugixml config must stay unseen too)
set(cases
  "old-package|-DCMAKE_PREFIX_PATH=${root}|OFF|${root}/lib/libpugixml.a"
  "pkgconfig|PKG_CONFIG_LIBDIR=${root}/lib/pkgconfig,-DCMAKE_DISABLE_FIND_PACKAGE_pugixml=ON|OFF|${root}/lib/libpugixml.a"
  "pkgconfig-shared|PKG_CONFIG_LIBDIR=${root}/lib/pkgconfig,-DCMAKE_DISABLE_FIND_PACKAGE_pugixml=ON|ON|${root}/lib/libpugixml.so"
  "header-and-library|-DCMAKE_DISABLE_FIND_PACKAGE_pugixml=ON,-DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON,-DCMAKE_PREFIX_PATH=${root}|OFF|${root}/lib/libpugixml.a")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" c "${c}")
  list(GET c 0 name)
  list(GET c 1 how)
  list(GET c 2 shared)
  list(GET c 3 want)
  string(REPLACE "," ";" how "${how}")
  set(env "")
  set(args "")
  foreach(h IN LISTS how)
    if(h MATCHES "^PKG_CONFIG_LIBDIR=")
      # Only the sysroot's pkg-config files are seen, not the host's.
      set(env ${CMAKE_COMMAND} -E env ${h} PKG_CONFIG_PATH=)
    else()
      list(APPEND args ${h})
    endif()
  endforeach()
  set(tree ${WORK}/${name})
  execute_process(
    COMMAND ${env} ${CMAKE_COMMAND} -S ${SRC} -B ${tree} -DKIV_LAB=OFF -DBUILD_TESTING=OFF
            -DKIV_SHARED_PUGIXML=${shared} ${args}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc)
    message(FATAL_ERROR "${name}: configure failed:\n${out}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${tree} -j 6 --target kivagent
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc)
    message(FATAL_ERROR "${name}: build failed:\n${out}")
  endif()
  file(GLOB_RECURSE link ${tree}/src/agent/CMakeFiles/kivagent.dir/link.txt)
  file(READ ${link} line)
  string(FIND "${line}" "${want}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${name}: the agent is not linked with ${want}:\n${line}")
  endif()
  message(STATUS "ok   ${name}: linked with ${want}")
endforeach()
file(REMOVE_RECURSE ${WORK})
